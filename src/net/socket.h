// Socket: an owned, connected stream socket descriptor (closed on destruction), and the
// blocking I/O helpers the proxy handshakes use. Move-only; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace nv::net {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Close();

  // Writes all bytes (blocking, no SIGPIPE).
  Error WriteAll(std::string_view data);
  // Reads exactly n bytes. A connection closed before the first byte gives "EOF", one closed
  // part-way "unexpected EOF".
  Error ReadFull(char* buf, size_t n);

  // Read and write time-outs for blocking I/O; zero removes them.
  void SetIOTimeout(long millis);

 private:
  int fd_ = -1;
};

}  // namespace nv::net
