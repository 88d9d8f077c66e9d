// libFuzzer target for the network texts and bytes that come from outside: the first input
// byte picks the mode. Even: the rest is a URL or address text (proxy URIs, request URLs,
// bypass lists), parsed, redacted, turned into a SOCKS5 dialer and matched against the
// bypass list. Odd: the rest is what a SOCKS5 proxy sends back during the handshake, fed
// through a socket pair (bit 1: the client offers user name and password; bit 2: the
// destination is a name rather than an address).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/per_host.h"
#include "net/proxy.h"
#include "net/socks5.h"
#include "net/url.h"

namespace nv::net {
namespace {

// Hands out one prepared socket, or refuses.
class OneSocketDialer : public Dialer {
 public:
  explicit OneSocketDialer(int fd) : fd_(fd) {}
  Result<Socket> Dial(std::string_view, std::string_view, const DialControl&) override {
    if (fd_ < 0) return Error("refused");
    return Socket(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// The parts of a URL text that redaction hides and that no error may show: the whole
// password as written, and its part before a "/", "?", "#" or "@" (where the parser may cut
// the text). Only printable parts long enough to be told apart, that appear neither in the
// redacted text as quoted for errors nor in the errors' wording, are looked for.
// The fixed words of the parser's errors.
constexpr std::string_view kWording =
    "parse : missing protocol scheme first path segment in URL cannot contain colon "
    "missing ']' in host invalid port \"xxxxx\" after host invalid character in host name "
    "invalid URL escape net/url: invalid control character in URL invalid userinfo";

std::vector<std::string> Secrets(std::string_view text, const std::string& redacted) {
  std::vector<std::string> out;
  if (redacted == text) return out;
  size_t start = text.find("//") + 2;
  size_t at = text.rfind('@');
  size_t colon = text.find(':', start);
  std::string secret(text.substr(colon + 1, at - colon - 1));
  const std::string quoted = Quote(redacted);  // as errors show it, escapes included
  for (std::string part : {secret, secret.substr(0, secret.find_first_of("/?#@"))}) {
    bool printable = std::all_of(part.begin(), part.end(), [](char c) {
      return c > ' ' && c <= '~' && c != '\\' && c != '"';
    });
    if (part.size() >= 4 && printable && quoted.find(part) == std::string::npos &&
        kWording.find(part) == std::string_view::npos)
      out.push_back(part);
  }
  return out;
}

void Texts(std::string_view text) {
  std::string redacted = RedactUrl(text);
  auto u = ParseUrl(text);
  if (!u) {
    for (const auto& secret : Secrets(text, redacted)) {
      if (u.error().message().find(secret) != std::string::npos) std::abort();
    }
  }
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestUri();
    // Once redacted, a URL that carried a password carries only the placeholder.
    if (u->password && !u->password->empty()) {
      auto r = ParseUrl(redacted);
      if (r && r->password && *r->password != "xxxxx") std::abort();
    }
    (void)FromURL(*u, std::make_shared<OneSocketDialer>(-1));
  }
  (void)SplitHostPort(text);
  (void)GetIPStr(text);
  (void)ParseCIDR(text);
  (void)GetBindStr(text);
  (void)SplitHostAndPort(text);
  (void)ParsePort(text);
  PerHost bypass(std::make_shared<OneSocketDialer>(-1), std::make_shared<OneSocketDialer>(-1));
  bypass.AddFromString(text);
  for (const char* dest : {"10.1.2.3:80", "db.corp.example:3306", "[2001:db8::1]:443"}) {
    (void)bypass.Dial("tcp", dest);
  }
}

void Socks5Reply(uint8_t mode, std::string_view reply) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The whole reply waits in the socket, followed by the end of the stream, so no read
  // blocks; the client's requests stay unread in the other direction.
  Socket peer(fds[1]);
  if (!peer.WriteAll(reply).ok()) return;
  shutdown(fds[1], SHUT_WR);
  bool auth = (mode & 2) != 0;
  Socks5Dialer dialer(auth ? "user" : "", auth ? "secret" : "", "tcp", "proxy.example:1080",
                      std::make_shared<OneSocketDialer>(fds[0]), Millis(1000));
  (void)dialer.Dial("tcp", (mode & 4) != 0 ? "db.example:3306" : "192.0.2.7:3306");
}

}  // namespace
}  // namespace nv::net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reply is held in the socket's buffer; keep it well below its size.
  if (size == 0 || size > 16384) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    nv::net::Texts(rest);
  } else {
    nv::net::Socks5Reply(data[0], rest);
  }
  return 0;
}
