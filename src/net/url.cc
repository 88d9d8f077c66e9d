/*
 * Splits a URL into its parts and keeps passwords out of error texts. ParseUrl cuts off fragment,
 * scheme and query, then separates authority from path; ParseHost checks the host, and Unescape
 * decodes user information and path. Failures go through ParseError, which redacts the whole URL,
 * and quoted pieces through Shown, which masks those that touch the password. RedactUrl and Shown
 * must therefore agree on where the password lies.
 */
#include "net/url.h"

#include <cctype>

#include "core/gofmt.h"

namespace nv::net {

std::string RedactUrl(std::string_view raw) {
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  // A password written without percent-encoding may hold "/", "?", "#" or "@": everything up
  // to the last "@" counts as user information, so that no part of such a password shows.
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  size_t colon = raw.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(at);
  return out;
}

namespace {

Error ParseError(std::string_view raw, std::string_view reason) {
  return Error("parse " + Quote(RedactUrl(raw)) + ": " + std::string(reason));
}

// `piece` (a part of `raw`) quoted for an error, or "xxxxx" quoted when any of it lies in what
// RedactUrl hides: a password with an unencoded "/", "?" or "#" ends the host early, and the
// offending "port" or character is then part of the password.
std::string Shown(std::string_view raw, std::string_view piece) {
  // The piece must be a view into raw, not a copy, since its place is found by subtracting data
  // pointers.
  size_t start = raw.find("//");
  size_t at = raw.rfind('@');
  if (start != std::string_view::npos && at != std::string_view::npos && at >= start + 2) {
    start += 2;
    size_t colon = raw.substr(start, at - start).find(':');
    if (colon != std::string_view::npos) {
      size_t from = static_cast<size_t>(piece.data() - raw.data());
      if (from < at && from + piece.size() > start + colon + 1) return Quote("xxxxx");
    }
  }
  return Quote(piece);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a bad escape gives the offending three characters (or fewer).
Result<std::string> Unescape(std::string_view s, std::string_view raw, bool userinfo = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      // The user information may hold a password: never quote it.
      if (userinfo) return ParseError(raw, "net/url: invalid userinfo");
      return ParseError(raw, "invalid URL escape " + Shown(raw, s.substr(i, 3)));
    }
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    // "%3A" gives 3 << 4 | 10, which is 58, a colon. The result is not scanned again, so "%2541"
    // ends as "%41".
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// Checks the host and returns it exactly as written, with brackets, port and escapes; Hostname and
// Port take it apart later. A colon with nothing after it passes as an empty port.
Result<std::string> ParseHost(std::string_view host, std::string_view raw) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return ParseError(raw, "invalid port " + Shown(raw, rest) + " after host");
      for (char c : rest.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return ParseError(raw, "invalid port " + Shown(raw, rest) + " after host");
        }
      }
    }
    return std::string(host);
  }
  // The last colon starts the port. This check comes before the character check, so a host text of
  // "u:s3 cret" is reported as an invalid port and not as a bad space.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return ParseError(raw, "invalid port " + Shown(raw, port) + " after host");
      }
    }
  }
  for (size_t i = 0; i < host.size(); i++) {
    if (!ValidHostChar(host[i])) {
      return ParseError(raw,
                        "invalid character " + Shown(raw, host.substr(i, 1)) + " in host name");
    }
  }
  return std::string(host);
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // For "[::1]:8443" close is 4, and three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A last colon inside the brackets belongs to the address: "[fe80::1]" has no port.
  if (close != std::string_view::npos && colon < close) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = raw;
  // The fragment is dropped, not stored. It goes first so that a "?" after the "#" is not taken
  // for a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      // This changes the text the loop walks over, so the break that follows is needed: scanning
      // on could find a second scheme.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    // "proxy.corp:3128" ends here, with scheme "proxy.corp" and opaque "3128"; "s:/p" goes on and
    // gets a path.
    if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
      u.opaque = std::string(rest);
      return u;
    }
    if (u.scheme.empty()) {
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) {
        return ParseError(raw, "first path segment in URL cannot contain colon");
      }
    }
    auto path = Unescape(rest, raw);
    if (!path) return path.error();
    u.path = *path;
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Splitting comes before decoding, so a "%3A" in the user name cannot be taken for the
    // separator. Without a colon the password stays unset, while "u:@h" sets an empty one.
    size_t colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), raw, true);
    if (!user) return user.error();
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), raw, true);
      if (!pass) return pass.error();
      u.password = *pass;
    }
  }
  auto host = ParseHost(authority, raw);
  if (!host) return host.error();
  u.host = *host;
  auto p = Unescape(path, raw);
  if (!p) return p.error();
  u.path = *p;
  return u;
}

}  // namespace nv::net
