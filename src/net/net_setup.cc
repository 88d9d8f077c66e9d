#include "net/net_setup.h"

#include <memory>
#include <string>

#include "net/curl_transport.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/root_bundle.h"

namespace nv::net {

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
      opts.proxy = [proxy](const Url& u) {
        // Link-local addresses (cloud metadata services) are never reached through a proxy.
        return u.Hostname().starts_with("169.254.") ? std::string() : proxy;
      };
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto d = FromURL(*url, direct);
      if (!d) return d.error();
      opts.dialer = *d;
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
