// NetSetup: configures, once at start-up, the process-wide HTTP transport and default client
// that every HTTP request of the agent uses: the proxy (none, HTTP(S), SOCKS5 or from the
// environment), TLS trust and the time-outs. Call before other tasks make requests; the
// installed transport is then shared read-only.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"

namespace nv::net {

// Time-outs of the transport and the default client. Tests shorten them.
struct NetSettings {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds response_header_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{15000};
  std::chrono::seconds idle_timeout{180};
  std::chrono::milliseconds client_timeout{60000};
  // Destinations on this host (loopback addresses, "localhost") bypass a proxy given by URI.
  // Only tests whose peers all listen on loopback turn it off to reach them through a proxy.
  bool loopback_direct = true;
};

// Installs the transport and the default client. Link-local destinations (cloud metadata)
// and, with `loopback_direct`, this host never go through a proxy given by URI. `proxy_uri` is
// empty (no proxy), "auto" (from the environment), or an http, https, socks or socks5 URL. Fails,
// installing nothing, for a proxy URI that is not a URL ("parse ..."), has another scheme ("unknown
// scheme <scheme>") or names an invalid SOCKS address ("proxy: ...").
Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
               const NetSettings& settings = {});

}  // namespace nv::net
