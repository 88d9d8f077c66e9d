/*
 * Writes metric bytes to a UDP peer or a Unix stream socket, with a limit on how long a write may
 * block. NewClient picks the kind. A UDP client resolves its peer and opens its socket in Dial,
 * and has no lock. A Unix client connects lazily in Write under mu_; a failed write drops the
 * connection and the next one reconnects. After a time-out it also refuses to connect for a pause,
 * then marks writes as unconfirmed until the peer is seen to read.
 */
#include "telemetry/client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "core/gofmt.h"
#include "core/panic.h"

namespace nv::telemetry {
namespace {

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what counts.
  return strerror_r(err, buf, sizeof buf);
}

// Splits "host:port" or "[host]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return Errorf("address %s: missing ']' in address", address);
    }
    host = address.substr(1, end - 1);
    std::string_view rest = address.substr(end + 1);
    if (!rest.starts_with(':')) return Errorf("address %s: missing port in address", address);
    port = rest.substr(1);
  } else {
    // Splits at the last colon, and one left in the host is an error: "::1:80" would give host
    // "::1", so IPv6 addresses must be written as "[::1]:80".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Errorf("address %s: missing port in address", address);
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Errorf("address %s: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  if (port.empty()) return Errorf("address %s: missing port in address", address);
  return std::pair{std::string(host), std::string(port)};
}

timeval ToTimeval(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero SO_SNDTIMEO means no time-out at all, so zero and negative durations become one
  // microsecond. 2.5 s becomes 2 s and 500000 us.
  if (us <= 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

int PollMillis(std::chrono::steady_clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left gives a wait of 1 ms rather than a poll that returns at once.
  // The callers take a poll result of 0 as the time-out, so the cap makes one minute their longest
  // wait.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

std::string FormatAddr(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &s6.sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(s6.sin6_port));
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
  inet_ntop(AF_INET, &s4.sin_addr, host, sizeof host);
  return Sprintf("%s:%d", host, ntohs(s4.sin_port));
}

}  // namespace

Result<std::unique_ptr<UdpClient>> UdpClient::Dial(std::string_view network,
                                                   std::string_view address,
                                                   Duration write_timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto [host, port] = std::move(hp).value();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  // An empty host means the local system, as for a listener.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Errorf("lookup %s %s: %s", network, address,
                  rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)));
  }
  // The client owns the socket from the moment it is opened, so the error returns below close it
  // through the destructor.
  std::unique_ptr<UdpClient> c(new UdpClient);
  // Uses only the first address the lookup gave. It is copied because freeaddrinfo releases the
  // list.
  std::memcpy(&c->peer_, res->ai_addr, res->ai_addrlen);
  c->peer_len_ = res->ai_addrlen;
  int family = res->ai_family;
  freeaddrinfo(res);
  c->addr_ = FormatAddr(c->peer_);
  c->fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Errorf("listen %s: socket: %s", network, ErrnoText(errno));
  // An ephemeral port on every local address of the peer's family.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  socklen_t local_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(c->fd_, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return Errorf("listen %s: bind: %s", network, ErrnoText(errno));
  }
  timeval tv = ToTimeval(write_timeout);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return c;
}

UdpClient::~UdpClient() { IgnoreError(Close(), "closed already: nothing to release"); }

Error UdpClient::Close() {
  // A second Close is an error here, whereas UnixClient::Close can be repeated.
  if (fd_ < 0) return Errorf("close udp %s: use of closed network connection", addr_);
  ::close(fd_);
  fd_ = -1;
  return Error();
}

WriteResult UdpClient::Write(std::string_view data) {
  if (fd_ < 0) return {0, Errorf("write udp %s: use of closed network connection", addr_)};
  ssize_t n;
  do {
    // Names the peer on each send because Dial leaves the socket unconnected. A refusal of an
    // earlier datagram therefore does not fail a later write.
    n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
  } while (n < 0 && errno == EINTR);
  // The socket is blocking, so EAGAIN here means that the send time-out set in Dial has run out.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return {0, Errorf("write udp %s: i/o timeout", addr_)};
  }
  if (n < 0) return {0, Errorf("write udp %s: %s", addr_, ErrnoText(errno))};
  return {static_cast<size_t>(n), Error()};
}

Error UdpClient::CheckNotRefused(Duration wait) {
  if (fd_ < 0) return Errorf("write udp %s: use of closed network connection", addr_);
  // Only a connected datagram socket hears of the refusal (the port-unreachable answer).
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer_), peer_len_) != 0) {
    return Errorf("dial udp %s: %s", addr_, ErrnoText(errno));
  }
  if (send(fd_, "", 0, MSG_NOSIGNAL) < 0)
    return Errorf("write udp %s: %s", addr_, ErrnoText(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A refusal wakes poll although only POLLIN is asked for, since POLLERR is always reported.
    // After an interrupt the loop waits only for what is left until the same deadline.
    int rc = poll(&p, 1, PollMillis(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Error();  // no answer: nothing known against the address
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Errorf("read udp %s: %s", addr_, ErrnoText(err));
    // A datagram from the peer: it is there. Drop it.
    char b;
    // One byte is enough, as the rest of a datagram is discarded with it.
    recv(fd_, &b, 1, MSG_DONTWAIT);
    return Error();
  }
}

UnixClient::~UnixClient() {
  std::lock_guard<std::mutex> lock(mu_);
  DropLocked();
}

std::string UnixClient::Addr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ ? "<nil>" : path_;
}

Error UnixClient::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  DropLocked();
  closed_ = true;
  path_.clear();
  return Error();
}

// Keeps the path, the pause and the probation, so the next Write reconnects, or is turned away
// while a pause still runs.
void UnixClient::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  DropLocked();
}

// The caller must hold mu_. The -1 makes the next Write connect again and a repeated drop
// harmless.
void UnixClient::DropLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Holds mu_ throughout, so Close, Reset and Addr on other threads can wait as long as a stalled
// write does.
WriteResult UnixClient::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {0, Error("UnixClient.Write: closed")};
  if (fd_ < 0) {
    if (paused_until_) {
      // Fails at once during the pause, so the caller does not spend a whole write time-out on
      // each buffer while the peer is stalled.
      if (options_.clock->Now() < *paused_until_) {
        return {0, Error("UnixClient.Write: peer stalled, not connecting before the pause ends")};
      }
      paused_until_.reset();
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the zeroed sa supplies.
    if (path_.size() >= sizeof sa.sun_path) return {0, Error("UnixClient.Write: cannot connect")};
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    // Non-blocking, so that a listener whose backlog is full cannot hold the caller.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {0, Error("UnixClient.Write: cannot connect")};
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    // A full backlog also ends here, as EAGAIN. It starts no pause, so the next Write may try
    // again straight away.
    if (rc != 0) {
      ::close(fd);
      return {0, Error("UnixClient.Write: cannot connect")};
    }
    fd_ = fd;
    written_since_connect_ = 0;
  }
  bool unconfirmed = false;
  if (on_probation_) {
    // The reader has consumed all earlier bytes of this connection only when nothing of them
    // is queued any more.
    int queued = 0;
    // The kernel buffers bytes before anyone reads them, so a successful send proves nothing. The
    // first write after a reconnect has a count of 0 and stays unconfirmed; if it sent 500 bytes
    // and the next write finds none of them queued, the peer has read them and probation ends. A
    // failed ioctl leaves it on.
    if (written_since_connect_ > 0 && ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0) {
      on_probation_ = false;
    } else {
      unconfirmed = true;
    }
  }
  // One deadline covers the whole buffer, however many sends it takes. It is real time, as poll
  // needs, while the pause follows options_.clock.
  auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
  size_t done = 0;
  // Empty data skips the loop and succeeds once there is a connection, which is what makes a
  // zero-byte write usable as a probe.
  while (done < data.size()) {
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int rc = poll(&p, 1, PollMillis(deadline));
      if (rc < 0 && errno == EINTR) continue;
      // Writable or broken: the next send tells which.
      if (rc > 0) continue;
      // The peer takes nothing: a partly written buffer would corrupt the stream anyway, so
      // the connection goes and the next ones wait for the pause.
      DropLocked();
      paused_until_ = options_.clock->Now() + options_.stalled_pause;
      on_probation_ = true;
      return {done, Errorf("write unix %s: i/o timeout", path_)};
    }
    if (n < 0) {
      // Saved first, because the close in DropLocked may overwrite errno.
      int err = errno;
      DropLocked();
      return {done, Errorf("write unix %s: %s", path_, ErrnoText(err))};
    }
    if (n == 0) {
      DropLocked();
      return {done, Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d", done,
                           data.size())};
    }
    done += static_cast<size_t>(n);
    written_since_connect_ += static_cast<size_t>(n);
  }
  return {done, Error(), unconfirmed};
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          Clock& clock) {
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "unix") {
    UnixClientOptions options;
    options.clock = &clock;
    // Nothing is connected yet, so a dead Unix path shows only at the first Write, while a bad UDP
    // address already fails here in Dial.
    return std::unique_ptr<Client>(new UnixClient(std::string(address), options));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = UdpClient::Dial(network, address);
    if (!c) return c.error();
    return std::unique_ptr<Client>(std::move(c).value());
  }
  throw Panic("unsupported network type: " + std::string(network));
}

}  // namespace nv::telemetry
