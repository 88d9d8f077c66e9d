/*
 * Parses IP addresses, ports and address-port pairs and turns them into one uniform text form.
 * Text becomes 4 or 16 raw bytes through ParseIP and is printed again by IPString, so different
 * spellings of an address compare equal as strings. Failures come back as an empty optional,
 * string or list. GetOrResolveBindStr accepts literal addresses first and asks the system resolver
 * only when that fails.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace nv::net {
namespace {

bool IsV4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

IP FromV6Bytes(const uint8_t* b) {
  if (IsV4Mapped(b)) return IP(b + 12, b + 16);
  return IP(b, b + 16);
}

std::string V4String(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two or more
// zero groups (the first on a tie) written as "::".
std::string V6String(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first of two equal runs. For 2001:db8:0:0:1:0:0:1 the runs
    // at 2 and 5 both have length 2, and the result is "2001:db8::1:0:0:1".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would break the text.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromV6Bytes(buf);
  return std::nullopt;
}

std::string JoinBind(const IP& ip, uint16_t port) {
  if (ip.size() == 4) return IPString(ip) + ":" + std::to_string(port);
  return "[" + IPString(ip) + "]:" + std::to_string(port);
}

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  // Moves on by one character, so "::" counts as two colons.
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) n++;
  return n;
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits reach at most 99999, so the sum can't overflow before the range check. Leading
  // zeros pass, and "0080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  // Also keeps the length below from wrapping around for a lone "[".
  if (text.size() <= 1) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string IPString(const IP& ip) {
  if (ip.size() == 4) return V4String(ip.data());
  if (ip.size() == 16)
    return IsV4Mapped(ip.data()) ? V4String(ip.data() + 12) : V6String(ip.data());
  return "";
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPString(*ip) : "";
}

std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return "";
  // Three characters are enough only for the "0:5" form.
  if (text.size() == 3 && !(text[0] == '0' && text[1] == ':')) return "";
  std::string_view addr, port_text;
  if (text.front() == '[') {
    // Exactly one "]:" makes the split between address and port unambiguous.
    if (Count(text, "]:") != 1) return "";
    size_t at = text.find("]:");
    addr = text.substr(1, at - 1);
    if (addr.size() < 2) return "";
    port_text = text.substr(at + 2);
  } else {
    size_t colons = Count(text, ":");
    if (colons == 0) return "";
    // The last colon splits off the port, so an unbracketed "::1:80" is read as address ::1 and
    // port 80.
    size_t at = text.rfind(':');
    addr = text.substr(0, at);
    port_text = text.substr(at + 1);
    if (colons == 1) {
      // A bare 0 means all addresses and is written in IPv6 form: "0:80" gives "[::]:80".
      if (addr == "0") {
        auto port = ParsePort(port_text);
        return port ? "[::]:" + std::to_string(*port) : "";
      }
      if (addr.size() < 7) return "";
    }
  }
  auto port = ParsePort(port_text);
  if (!port) return "";
  auto ip = ParseIP(addr);
  if (!ip) return "";
  return JoinBind(*ip, *port);
}

// Port 0 is valid, so callers must recognise failure by the empty host. The host isn't checked as
// a name or address here.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  const std::pair<std::string, uint16_t> fail{"", 0};
  if (text.find_first_of(" ,@!") != std::string_view::npos) return fail;
  size_t at = text.rfind(':');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return fail;
  auto port = ParsePort(text.substr(at + 1));
  if (!port) return fail;
  std::string_view host = text.substr(0, at);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return fail;
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (auto bind = GetBindStr(text); !bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      ip.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      ip = FromV6Bytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr));
    } else {
      continue;
    }
    std::string bind = JoinBind(ip, port);
    // Resolver order is kept. An IPv4 address and its mapped IPv6 form give the same text, so
    // duplicates are dropped after formatting.
    if (std::find(out.begin(), out.end(), bind) == out.end()) out.push_back(std::move(bind));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace nv::net
