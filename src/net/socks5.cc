/*
 * Opens a TCP connection to a target through a SOCKS5 proxy. Dial lets the forward dialer reach
 * the proxy, checks the target's port, puts a time-out on the socket and passes it to Handshake,
 * which sends greeting, optional credentials and CONNECT request in turn, reading each reply
 * before the next message goes out. Dial holds the socket as a local, so an early return after
 * connecting closes it, and only a finished handshake moves it to the caller.
 */
#include "net/socks5.h"

#include <arpa/inet.h>

#include <algorithm>

#include "net/address.h"

namespace nv::net {
namespace {

const char* ReplyText(uint8_t code) {
  static const char* const kTexts[] = {"",
                                       "general failure",
                                       "connection forbidden",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  // The table covers codes 0 to 8, so the bound keeps a larger byte from indexing past it: 5 gives
  // "connection refused", 9 "unknown error". Handshake treats 0 as success and never asks for its
  // empty text.
  return code <= 8 ? kTexts[code] : "unknown error";
}

}  // namespace

Socks5Dialer::Socks5Dialer(std::string user, std::string password, std::string network,
                           std::string addr, std::shared_ptr<Dialer> forward,
                           Millis handshake_timeout)
    : user_(std::move(user)),
      password_(std::move(password)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      forward_(std::move(forward)),
      handshake_timeout_(handshake_timeout) {}

Result<Socket> Socks5Dialer::Dial(std::string_view network, std::string_view address,
                                  const DialControl& control) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  auto conn = forward_->Dial(network_, addr_, control);
  if (!conn) return conn.error();
  Socket s = std::move(*conn);
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string& port_text = hp->second;
  std::string_view digits = port_text;
  // One leading sign is let through because stoll accepts it; "-1" then fails the range check.
  // Eighteen digits fit a long long, so stoll cannot throw for overflow.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool numeric =
      !digits.empty() && digits.size() <= 18 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) return Error("proxy: failed to parse port number: " + port_text);
  long long port = std::stoll(port_text);
  if (port < 1 || port > 65535) return Error("proxy: port number out of range: " + port_text);

  long timeout = handshake_timeout_.count();
  if (control.deadline) {
    auto left =
        std::chrono::duration_cast<Millis>(*control.deadline - std::chrono::steady_clock::now())
            .count();
    // The nearer limit wins: 30000 ms against 1200 ms left gives 1200. A deadline already past
    // gives a negative rest, which is raised to 1 because zero would remove the time-out.
    timeout = std::max<long>(1, std::min(timeout, left));
  }
  s.SetIOTimeout(timeout);
  if (Error e = Handshake(s, hp->first, static_cast<uint16_t>(port)); !e.ok()) return e;  // closes s
  // The handshake limit must go before the socket is handed over, or it would also apply to the
  // target's data.
  s.SetIOTimeout(0);
  return s;
}

Error Socks5Dialer::Handshake(Socket& s, std::string_view host, uint16_t port) {
  const std::string& a = addr_;
  std::string buf;
  bool with_auth = !user_.empty() && user_.size() <= 255 && password_.size() < 256;
  // The explicit lengths keep the zero byte: built from a plain C string, either greeting would
  // end after its second byte.
  buf = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error e = s.WriteAll(buf); !e.ok()) {
    return Error("proxy: failed to write greeting to SOCKS5 proxy at " + a + ": " + e.message());
  }
  char reply[4];
  if (Error e = s.ReadFull(reply, 2); !e.ok()) {
    return Error("proxy: failed to read greeting from SOCKS5 proxy at " + a + ": " + e.message());
  }
  if (reply[0] != 5) {
    return Error("proxy: SOCKS5 proxy at " + a + " has unexpected version " +
                 std::to_string(static_cast<uint8_t>(reply[0])));
  }
  // Without the cast, a signed char holding 0xff compares as -1 and the refusal is missed.
  if (static_cast<uint8_t>(reply[1]) == 0xff) {
    return Error("proxy: SOCKS5 proxy at " + a + " requires authentication");
  }
  if (reply[1] == 2) {
    // Both fields carry a one-byte length: "ux" and "pw" go out as 1, 2, 'u', 'x', 2, 'p', 'w'.
    buf.assign(1, '\x01');
    buf += static_cast<char>(user_.size());
    buf += user_;
    buf += static_cast<char>(password_.size());
    buf += password_;
    if (Error e = s.WriteAll(buf); !e.ok()) {
      return Error("proxy: failed to write authentication request to SOCKS5 proxy at " + a + ": " +
                   e.message());
    }
    if (Error e = s.ReadFull(reply, 2); !e.ok()) {
      return Error("proxy: failed to read authentication reply from SOCKS5 proxy at " + a + ": " +
                   e.message());
    }
    if (reply[1] != 0) return Error("proxy: SOCKS5 proxy at " + a + " rejected username/password");
  }

  buf.assign("\x05\x01\x00", 3);
  // An address goes out as type 1 or 4 by its size; anything else is sent as a name with a
  // one-byte length, which leaves the lookup to the proxy.
  if (auto ip = GetIP(host)) {
    buf += ip->size() == 4 ? '\x01' : '\x04';
    buf.append(ip->begin(), ip->end());
  } else {
    if (host.size() > 255)
      return Error("proxy: destination hostname too long: " + std::string(host));
    buf += '\x03';
    buf += static_cast<char>(host.size());
    buf += host;
  }
  // High byte first: port 443 becomes 0x01, 0xbb.
  buf += static_cast<char>(port >> 8);
  buf += static_cast<char>(port & 0xff);
  if (Error e = s.WriteAll(buf); !e.ok()) {
    return Error("proxy: failed to write connect request to SOCKS5 proxy at " + a + ": " +
                 e.message());
  }
  if (Error e = s.ReadFull(reply, 4); !e.ok()) {
    return Error("proxy: failed to read connect reply from SOCKS5 proxy at " + a + ": " +
                 e.message());
  }
  uint8_t code = static_cast<uint8_t>(reply[1]);
  if (code != 0) {
    return Error("proxy: SOCKS5 proxy at " + a + " failed to connect: " + ReplyText(code));
  }
  // The proxy's bound address is read only to get past it. Its length depends on the type byte,
  // and reading a byte too few or too many would shift the target's data that follows.
  size_t skip = 0;
  switch (static_cast<uint8_t>(reply[3])) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      char len;
      if (Error e = s.ReadFull(&len, 1); !e.ok()) {
        return Error("proxy: failed to read domain length from SOCKS5 proxy at " + a + ": " +
                     e.message());
      }
      skip = static_cast<uint8_t>(len);
      break;
    }
    default:
      return Error("proxy: got unknown address type " +
                   std::to_string(static_cast<uint8_t>(reply[3])) + " from SOCKS5 proxy at " + a);
  }
  char bound[256];
  if (skip > 0) {
    if (Error e = s.ReadFull(bound, skip); !e.ok()) {
      return Error("proxy: failed to read address from SOCKS5 proxy at " + a + ": " + e.message());
    }
  }
  if (Error e = s.ReadFull(bound, 2); !e.ok()) {
    return Error("proxy: failed to read port from SOCKS5 proxy at " + a + ": " + e.message());
  }
  return Error();
}

}  // namespace nv::net
