#include "net/proxy.h"

#include <cstdlib>

#include "net/address.h"
#include "net/per_host.h"
#include "net/socks5.h"

namespace nv::net {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string FirstEnv(const char* upper, const char* lower) {
  std::string v = Env(upper);
  return v.empty() ? Env(lower) : v;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether NO_PROXY-like `list` exempts host:port.
bool Exempt(std::string_view list, const std::string& host, const std::string& port) {
  auto ip = GetIP(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLower(list.substr(0, comma));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
      entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
      entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      auto net = ParseCIDR(entry);
      if (net && ip && net->Contains(*ip)) return true;
      continue;
    }
    std::string entry_port;
    if (auto hp = SplitHostPort(entry); hp && !GetIP(entry)) {
      entry = hp->first;
      entry_port = hp->second;
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto eip = GetIP(entry)) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
      continue;
    }
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward) {
  if (url.scheme.empty() || url.host.empty()) return Error("proxy: invalid URL");
  std::string user, password;
  if (url.user) {
    user = *url.user;
    if (url.password) password = *url.password;
  }
  std::string host = url.host;
  if (url.Port().empty()) {
    std::string with_port = JoinHostPort(url.Hostname(), "1080");
    if (!SplitHostPort(with_port)) return Error("proxy: invalid Host " + host);
    host = with_port;
  } else {
    auto port = ParsePort(url.Port());
    if (!port || *port == 0) return Error("proxy: invalid port in " + host);
  }
  if (url.scheme == "socks" || url.scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>(user, password, "tcp", host, std::move(forward)));
  }
  return Error("proxy: unknown scheme: " + url.scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  std::shared_ptr<Dialer> socks;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseUrl(value);
    if (!url) continue;
    auto d = FromURL(*url, Direct());
    if (!d) continue;
    socks = *d;
    break;
  }
  if (!socks) return Direct();
  std::string no_proxy = FirstEnv("NO_PROXY", "no_proxy");
  if (no_proxy.empty()) return socks;
  auto per_host = std::make_shared<PerHost>(socks, Direct());
  per_host->AddFromString(no_proxy);
  return per_host;
}

std::string HttpProxyFromEnvironment(const Url& url) {
  std::string proxy;
  if (url.scheme == "https") {
    proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    // Under CGI the HTTP_PROXY variable may come from a request header.
    if (Env("REQUEST_METHOD").empty()) proxy = FirstEnv("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  std::string host = ToLower(url.Hostname());
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (host == "localhost") return "";
  if (auto ip = GetIP(host)) {
    if ((ip->size() == 4 && (*ip)[0] == 127) || (ip->size() == 16 && GetIPStr(host) == "::1")) {
      return "";
    }
  }
  if (Exempt(FirstEnv("NO_PROXY", "no_proxy"), host, port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace nv::net
