// Proxy choice: SOCKS5 dialers from URLs and from the environment (SOCKS_SERVER, ALL_PROXY,
// all_proxy with a NO_PROXY bypass list), and the HTTP(S) proxy that the usual environment
// variables name for one request URL. Reads the environment when called; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/dialer.h"
#include "net/url.h"

namespace nv::net {

// A SOCKS5 dialer for a "socks" or "socks5" URL, reaching the proxy through `forward`. Without
// a port the proxy listens on 1080. Errors: "proxy: invalid URL", "proxy: invalid Host ...",
// "proxy: invalid port in ...", "proxy: unknown scheme: ...".
Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward);

// The dialer that the SOCKS variables name (wrapped in a PerHost when NO_PROXY or no_proxy is
// set), or Direct() when none yields one.
std::shared_ptr<Dialer> FromEnvironment();

// The HTTP proxy URL for a request to `url` by HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case
// first, then lower case), or empty for a direct request. Loopback destinations and
// "localhost" are never proxied; NO_PROXY takes "*", addresses, networks, names (matching
// the name and every name below it), "*."/"." zones and an optional ":port" on any entry.
std::string HttpProxyFromEnvironment(const Url& url);

}  // namespace nv::net
