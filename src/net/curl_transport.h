// CurlTransport: the Transport on libcurl. Every connection is made by the agent's own dialer
// (direct, SOCKS5 or a bypass list) and handed to curl already connected; HTTP(S) proxies are
// chosen per request by a callback. Enforces connect, TLS-handshake, response-header and
// overall time-outs, decodes gzip answers, reuses idle connections for up to the idle
// time-out, and streams bodies. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/dialer.h"
#include "net/http.h"
#include "net/url.h"

namespace nv::net {

struct TransportOptions {
  Millis connect_timeout{30000};
  Millis response_header_timeout{30000};
  Millis tls_handshake_timeout{15000};
  std::chrono::seconds idle_timeout{180};
  // Makes every connection (to the target or to an HTTP proxy); null means Direct().
  std::shared_ptr<Dialer> dialer;
  // The HTTP(S) proxy URL for a request, or empty to go direct; null means never.
  std::function<std::string(const Url&)> proxy;
  // Trusted roots in PEM; empty means the operating system's.
  std::string ca_pem;
  // Accept any server certificate and host name.
  bool skip_verify = false;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;
  Result<Response> RoundTrip(const Request& request) override;
  const TransportOptions& options() const { return options_; }

  struct Shared;

 private:
  TransportOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Once per process: curl's global set-up and SIGPIPE ignored (peers that close early must not
// end the process).
void GlobalHttpInit();

}  // namespace nv::net
