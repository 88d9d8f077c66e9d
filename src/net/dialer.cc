/*
 * Opens TCP connections within a deadline and under a cancel flag, and splits and joins
 * host-and-port texts. Dial wraps DialImpl with a log line on failure; DialImpl splits the
 * address, looks the host up and tries the addresses found in turn until ConnectOne succeeds. The
 * socket is non-blocking while connecting and blocking when handed out. Direct and SetDirect share
 * one process-wide dialer behind a mutex, a DirectDialer until it is replaced.
 */
#include "net/dialer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/gofmt.h"
#include "log/log.h"

namespace nv::net {
namespace {

std::mutex direct_mu;
// Returns a reference to the shared slot itself, so callers hold direct_mu while they use it.
std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> d = std::make_shared<DirectDialer>();
  return d;
}

// Needs a non-blocking fd; otherwise connect itself would block, and neither the deadline nor the
// cancel flag would be looked at.
Error ConnectOne(int fd, const sockaddr* sa, socklen_t len, SteadyTime deadline,
                 const std::atomic<bool>* cancel) {
  if (::connect(fd, sa, len) == 0) return Error();
  if (errno != EINPROGRESS) return Error(std::string("connect: ") + std::strerror(errno));
  for (;;) {
    if (cancel && cancel->load()) return Error("operation was canceled");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error("i/o timeout");
    auto left = std::chrono::duration_cast<Millis>(deadline - now).count();
    pollfd p{fd, POLLOUT, 0};
    // Waits in slices of at most 100 ms to notice a cancel. The cast drops fractions, so 1 is
    // added: with 0.4 ms left it waits 1 ms instead of spinning on 0.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left + 1, 100)));
    if (r < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (r <= 0) continue;
    // A failed connect makes the socket writable too; SO_ERROR tells success from failure.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Error(std::string("connect: ") + std::strerror(err));
    return Error();
  }
}

void SetKeepAlive(int fd, Millis connect_timeout) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The kernel counts in whole seconds: 3/4 of 30 s is 22.5 s, rounded to 23.
  int secs = static_cast<int>((connect_timeout.count() * 3 / 4 + 500) / 1000);
  // A time-out of 300 ms gives (225 + 500) / 1000 = 0, which the kernel does not accept.
  if (secs < 1) secs = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<Socket> DialImpl(const DialControl* control, std::string_view network,
                        std::string_view address, Millis connect_timeout, Millis rw_timeout) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Error("dial " + std::string(network) + " " + std::string(address) +
                 ": unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp)
    return Error("dial " + std::string(network) + " " + std::string(address) + ": " +
                 hp.error().message());
  auto& [host, port] = *hp;
  std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  // One deadline for the whole dial: the lookup and each failed address use up time that the next
  // address no longer has. A caller's deadline can shorten it but not extend it.
  SteadyTime deadline = std::chrono::steady_clock::now() + connect_timeout;
  if (control && control->deadline) deadline = std::min(deadline, *control->deadline);
  const std::atomic<bool>* cancel = control ? control->cancel : nullptr;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Error("dial " + std::string(network) + ": lookup " + host + ": no such host");
    }
    return Error("dial " + std::string(network) + ": lookup " + host + ": " + gai_strerror(rc));
  }
  // Returned if the list yields no connection; otherwise replaced by the error of the latest
  // address tried.
  Error last("no suitable address found");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
      last = Error(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    last = ConnectOne(s.fd(), ai->ai_addr, ai->ai_addrlen, deadline, cancel);
    if (!last.ok()) continue;
    // Back to blocking mode, which was off just for the timed connect.
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    SetKeepAlive(s.fd(), connect_timeout);
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (rw_timeout.count() > 0) s.SetIOTimeout(rw_timeout.count());
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  return last.Wrap(prefix);
}

}  // namespace

// Splits at the last colon: "[::1]:80" gives "::1" and "80", while "::1:80" is refused because its
// host part still has colons. The port is not checked, so "h:" gives an empty one.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto err = [&](const char* why) { return Error("address " + std::string(address) + ": " + why); };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 != colon) {
      return err(close + 1 == address.size() ? "missing port in address"
                                             : "too many colons in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos)
    return err("unexpected '[' or ']' in address");
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(address.substr(colon + 1)));
}

// The reverse of SplitHostPort: "::1" and "80" give "[::1]:80". The host must come without
// brackets, or it would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<Socket> Dial(const DialControl* control, std::string_view network, std::string_view address,
                    Millis connect_timeout, Millis rw_timeout) {
  auto r = DialImpl(control, network, address, connect_timeout, rw_timeout);
  if (!r) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", control != nullptr, network, address,
                std::chrono::duration_cast<std::chrono::nanoseconds>(connect_timeout),
                std::chrono::duration_cast<std::chrono::nanoseconds>(rw_timeout), r.error());
  }
  return r;
}

Result<Socket> DirectDialer::Dial(std::string_view network, std::string_view address,
                                  const DialControl& control) {
  // A read-write time-out of 0 leaves the socket without one.
  return net::Dial(&control, network, address, timeout_, Millis(0));
}

// Returns its own reference, so a dialer in use outlives a SetDirect on another thread.
std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

}  // namespace nv::net
