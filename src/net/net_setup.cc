#include "net/net_setup.h"

#include <memory>
#include <string>

#include "net/address.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/per_host.h"
#include "net/proxy.h"
#include "net/root_bundle.h"

namespace nv::net {
namespace {

// Link-local addresses: cloud metadata services.
bool LinkLocal(const std::string& host) {
  auto ip = GetIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 169 && (*ip)[1] == 254;
  return (*ip)[0] == 0xfe && ((*ip)[1] & 0xc0) == 0x80;
}

// This host: "localhost" and loopback addresses.
bool Loopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = GetIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  return GetIPStr(host) == "::1";
}

}  // namespace

Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
               const NetSettings& settings) {
  TransportOptions opts;
  opts.connect_timeout = settings.connect_timeout;
  opts.response_header_timeout = settings.response_header_timeout;
  opts.tls_handshake_timeout = settings.tls_handshake_timeout;
  opts.idle_timeout = settings.idle_timeout;
  opts.skip_verify = skip_certs;
  auto direct = std::make_shared<DirectDialer>(settings.connect_timeout);

  if (proxy_uri == "auto") {
    SetDirect(direct);
    auto d = FromEnvironment();
    if (d == direct) {
      opts.proxy = HttpProxyFromEnvironment;
    } else {
      opts.dialer = d;
    }
  } else if (!proxy_uri.empty()) {
    auto url = ParseUrl(proxy_uri);
    if (!url) return url.error();
    if (url->scheme == "http" || url->scheme == "https") {
      std::string proxy(proxy_uri);
      const bool loopback_direct = settings.loopback_direct;
      opts.proxy = [proxy, loopback_direct](const Url& u) {
        std::string host = u.Hostname();
        bool direct = LinkLocal(host) || (loopback_direct && Loopback(host));
        return direct ? std::string() : proxy;
      };
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto d = FromURL(*url, direct);
      if (!d) return d.error();
      if (settings.loopback_direct) {
        auto per_host = std::make_shared<PerHost>(*d, direct);
        per_host->AddFromString("127.0.0.0/8,::1/128,localhost");
        opts.dialer = per_host;
      } else {
        opts.dialer = *d;
      }
    } else {
      return Error("unknown scheme " + url->scheme);
    }
  }
  SetDirect(direct);
  if (override_os_certs) opts.ca_pem = BuiltinRootBundle();
  SetDefaultTransport(std::make_shared<CurlTransport>(std::move(opts)));
  SetDefaultClient(Client(nullptr, settings.client_timeout));
  return Error();
}

}  // namespace nv::net
