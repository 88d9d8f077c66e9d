// Connections to the local aggregator: a UDP client that sends one datagram per Write, and
// a Unix stream client that connects lazily and reconnects after a failed write.
// UdpClient is thread-compatible; UnixClient serialises Write, Reset and Close with a lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace nv::telemetry {

struct WriteResult {
  size_t n = 0;  // bytes written
  Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The peer's address, for log lines.
  virtual std::string Addr() const = 0;
  // Closes the connection; later writes fail.
  virtual Error Close() = 0;
  // True for datagram clients: every Write is one packet.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection, if the client has one; the next Write makes a new one.
  virtual void Reset() = 0;
  // Writes the bytes (one datagram, or onto the stream). Blocks until written.
  virtual WriteResult Write(std::string_view data) = 0;
};

// A datagram socket on an ephemeral local port, sending to one peer resolved at creation.
class UdpClient : public Client {
 public:
  // network is "udp", "udp4" or "udp6"; address is "host:port" ("[v6]:port" for IPv6).
  static Result<std::unique_ptr<UdpClient>> Dial(std::string_view network,
                                                 std::string_view address);
  ~UdpClient() override;

  std::string Addr() const override { return addr_; }
  Error Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override;

 private:
  UdpClient() = default;

  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  std::string addr_;
};

// A Unix stream socket client. Connects on the first Write; a failed or empty write closes
// and forgets the connection so the next Write connects again.
class UnixClient : public Client {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {}
  ~UnixClient() override;

  // The socket path, or "<nil>" after Close.
  std::string Addr() const override;
  Error Close() override;
  bool IsPacketOriented() const override { return false; }
  void Reset() override;
  // Errors: "UnixClient.Write: closed" after Close, "UnixClient.Write: cannot connect",
  // "UnixClient.Write: Write returned with nr=%d for write len=%d", or the socket error.
  WriteResult Write(std::string_view data) override;

 private:
  void DropLocked();

  mutable std::mutex mu_;
  std::string path_;
  bool closed_ = false;
  int fd_ = -1;
};

// Creates a client: "udp", "udp4", "udp6" give a UdpClient; "unix" a UnixClient on the path;
// "auto" is "unix" for an address beginning with "/", else "udp". Any other network panics
// "unsupported network type: <network>".
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

}  // namespace nv::telemetry
