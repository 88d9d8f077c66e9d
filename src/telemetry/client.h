// Connections to the local aggregator: a UDP client that sends one datagram per Write, and
// a Unix stream client that connects lazily and reconnects after a failed write.
// UdpClient is thread-compatible; UnixClient serialises Write, Reset and Close with a lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace nv::telemetry {

struct WriteResult {
  size_t n = 0;  // bytes written
  Error err;
  // Written, but the peer has not yet shown that it reads again after a stall: the bytes
  // sit in a fresh connection's buffer.
  bool unconfirmed = false;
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
  // Writes the bytes (one datagram, or onto the stream); waits at most the write time-out.
  virtual WriteResult Write(std::string_view data) = 0;
};

// How long one Write may wait for the peer to take its bytes. A peer that accepts and never
// reads must not hold the sender: the write fails instead and its bytes are dropped.
inline constexpr Duration kWriteTimeout = std::chrono::seconds(1);
// After a timed-out write the Unix client drops the connection and fails every Write at once
// for this long before it connects again, so that a stalled peer costs one time-out per
// period rather than one per write.
inline constexpr Duration kStalledPeerPause = std::chrono::seconds(5);

// A datagram socket on an ephemeral local port, sending to one peer resolved at creation.
class UdpClient : public Client {
 public:
  // network is "udp", "udp4" or "udp6"; address is "host:port" ("[v6]:port" for IPv6).
  // Sends wait at most `write_timeout` for room in the socket's buffer.
  static Result<std::unique_ptr<UdpClient>> Dial(std::string_view network, std::string_view address,
                                                 Duration write_timeout = kWriteTimeout);
  ~UdpClient() override;

  std::string Addr() const override { return addr_; }
  Error Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override;
  // Sends an empty datagram on a connected socket and waits up to `wait` for the peer's
  // host to refuse it (nothing listens on the port). No answer proves nothing, so this only
  // tells a refused port from one that may be served.
  Error CheckNotRefused(Duration wait);

 private:
  UdpClient() = default;

  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  std::string addr_;
};

struct UnixClientOptions {
  Duration write_timeout = kWriteTimeout;
  Duration stalled_pause = kStalledPeerPause;
  Clock* clock = &RealClock();  // times the pause
};

// A Unix stream socket client. Connects on the first Write; a failed or empty write closes
// and forgets the connection so the next Write connects again. Connecting never waits (a
// full backlog is "cannot connect") and a Write gives up after the write time-out.
class UnixClient : public Client {
 public:
  explicit UnixClient(std::string path, UnixClientOptions options = {})
      : path_(std::move(path)), options_(options) {}
  ~UnixClient() override;

  // The socket path, or "<nil>" after Close.
  std::string Addr() const override;
  Error Close() override;
  bool IsPacketOriented() const override { return false; }
  void Reset() override;
  // Errors: "UnixClient.Write: closed" after Close, "UnixClient.Write: cannot connect",
  // "UnixClient.Write: Write returned with nr=%d for write len=%d", the socket error,
  // "write unix <path>: i/o timeout" when the peer did not take the bytes in time, and
  // "UnixClient.Write: peer stalled, not connecting before the pause ends" during the pause
  // that follows.
  WriteResult Write(std::string_view data) override;

 private:
  void DropLocked();

  mutable std::mutex mu_;
  std::string path_;
  const UnixClientOptions options_;
  bool closed_ = false;
  int fd_ = -1;
  std::optional<Time> paused_until_;
  // After a stall: writes count as unconfirmed until the peer has taken every byte written
  // on the new connection before the next write.
  bool on_probation_ = false;
  size_t written_since_connect_ = 0;
};

// Creates a client: "udp", "udp4", "udp6" give a UdpClient; "unix" a UnixClient on the path;
// "auto" is "unix" for an address beginning with "/", else "udp". Any other network panics
// "unsupported network type: <network>". `clock` times a Unix client's pause after a stall.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          Clock& clock = RealClock());

}  // namespace nv::telemetry
