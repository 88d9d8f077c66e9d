/*
 * Small RAII helpers over POSIX sockets and temporary directories give tests a real peer to send
 * to. Blocking reads and accepts first go through WaitReadable, which bounds them by a deadline.
 * Setup failures that are checked throw, while time-outs come back as an empty, short or false
 * result.
 */
#include "telemetry/test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace nv::telemetry::testing {
namespace {

// Returns true also on hang-up or error, since poll reports those as events; the read that follows
// then tells them apart. When poll itself fails, for example on a signal, the loop tries again
// with the time that is left.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
  }
}

}  // namespace

UdpReceiver::UdpReceiver() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("bind udp");
  }
  // The bind asked for port 0, so the kernel chose one; it has to be read back before the address
  // can be given out.
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

UdpReceiver::~UdpReceiver() { close(fd_); }

std::optional<std::string> UdpReceiver::Recv(std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd_, timeout)) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut off.
  std::string buf(65536, '\0');
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/nvtel.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

UnixListener::UnixListener(std::string path) : path_(std::move(path)) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("unix listen " + path_);
  }
}

UnixListener::~UnixListener() { Stop(); }

bool UnixListener::Accept(std::chrono::milliseconds timeout) {
  // One connection is held at a time; accepting the next gives up the previous one even if the
  // wait then times out.
  CloseConnection();
  if (!WaitReadable(listen_fd_, timeout)) return false;
  conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

std::string UnixListener::Read(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || !WaitReadable(conn_fd_, left)) break;
    char buf[8192];
    // Asks for no more than is still missing, so bytes beyond n stay in the socket for the next
    // Read.
    ssize_t r = read(conn_fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void UnixListener::CloseConnection() {
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
}

// Can be called again, as the destructor does: the descriptor is set to -1, and the socket file is
// unlinked only along with a live listener, so a later call cannot remove a file since created at
// the same path.
void UnixListener::Stop() {
  CloseConnection();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
  listen_fd_ = -1;
}

}  // namespace nv::telemetry::testing
