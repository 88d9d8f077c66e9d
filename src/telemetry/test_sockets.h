// Loopback peers for the telemetry tests: a UDP receiver on an ephemeral port and a Unix
// stream listener in a private temporary directory. Every wait has a generous deadline.
// Thread-compatible.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace nv::telemetry::testing {

inline constexpr std::chrono::milliseconds kWait{10'000};

class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  // "127.0.0.1:<port>".
  std::string Addr() const { return addr_; }
  // The next datagram, or nothing after `timeout`.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = kWait);

 private:
  int fd_ = -1;
  std::string addr_;
};

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class UnixListener {
 public:
  explicit UnixListener(std::string path);
  ~UnixListener();
  // Accepts the next connection (waiting up to the deadline); false on time-out.
  bool Accept(std::chrono::milliseconds timeout = kWait);
  // Reads from the accepted connection until `n` bytes arrived; fewer on EOF or time-out.
  std::string Read(size_t n, std::chrono::milliseconds timeout = kWait);
  // Closes the accepted connection.
  void CloseConnection();
  // Stops listening and removes the socket file.
  void Stop();

 private:
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
};

}  // namespace nv::telemetry::testing
