#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nv::log {
namespace {

// Connects a Unix socket of the given type; -1 with errno set on failure.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<SyslogOutput>> SyslogOutput::Dial(std::string path, std::string tag) {
  std::shared_ptr<SyslogOutput> s(new SyslogOutput(std::move(path), std::move(tag)));
  std::lock_guard<std::mutex> lock(s->mu_);
  if (Error err = s->Connect(); !err.ok()) return err;
  return s;
}

SyslogOutput::~SyslogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Error SyslogOutput::Connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ConnectUnix(path_, type);
    if (fd >= 0) {
      fd_ = fd;
      stream_ = type == SOCK_STREAM;
      return Error();
    }
  }
  return Errorf("connect to system log %s: %s", path_, std::strerror(errno));
}

Error SyslogOutput::SendOnce(const std::string& message) {
  if (fd_ < 0) {
    if (Error err = Connect(); !err.ok()) return err;
  }
  const char* p = message.data();
  size_t n = message.size();
  while (n > 0) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error err = Errorf("write to system log %s: %s", path_, std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    // A datagram goes whole or not at all; only a stream can take part of it.
    if (!stream_) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error SyslogOutput::Send(std::string_view line) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string message = Sprintf("<%d>%s %s[%d]: %s", kSyslogPriority, std::string_view(stamp, len),
                                tag_, ::getpid(), line);
  if (message.back() != '\n') message += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // Never sent twice: a stream may have taken part of the message before failing, and a
  // second try would repeat that part. The next message connects again.
  return SendOnce(message);
}

Error UseSyslog(const std::string& tag) {
  auto s = SyslogOutput::Dial("/dev/log", tag);
  if (!s) return s.error();
  SetOutput(std::move(*s));
  return Error();
}

}  // namespace nv::log
