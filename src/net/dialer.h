// Dialers: the direct TCP dialer with connect time-out and keep-alive, and the interface that
// the SOCKS5 client and the bypass list implement, so that every connection of the HTTP
// transport is made by the agent's own code. Dialers are immutable once built and
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "net/socket.h"

namespace nv::net {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// What the caller of a dial can add: a deadline for the whole dial and a flag that cancels it
// from another thread (checked at least every 100 ms).
struct DialControl {
  std::optional<SteadyTime> deadline;
  const std::atomic<bool>* cancel = nullptr;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6"). Blocks until
  // the connection is ready for the target's data.
  virtual Result<Socket> Dial(std::string_view network, std::string_view address,
                              const DialControl& control = {}) = 0;
};

// Splits "host:port" or "[v6]:port" (the port may be a name-free number text of any kind;
// callers check it). Errors read "address <a>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Joins a host and port, with brackets around hosts that contain ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// Connects with the connect time-out and a keep-alive period of 3/4 of it; a non-zero
// read/write time-out is set on the socket. On failure logs at DEBUG
// "Dial(<context given>, <network>, <address>, <connect>, <rw>) failed: <error>".
Result<Socket> Dial(const DialControl* control, std::string_view network, std::string_view address,
                    Millis connect_timeout, Millis rw_timeout);

// Dials directly through Dial with a fixed connect time-out and no read/write time-out.
class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(Millis connect_timeout = Millis(30000)) : timeout_(connect_timeout) {}
  Result<Socket> Dial(std::string_view network, std::string_view address,
                      const DialControl& control = {}) override;
  Millis timeout() const { return timeout_; }

 private:
  Millis timeout_;
};

// The process-wide direct dialer (30 s unless SetDirect replaced it).
std::shared_ptr<Dialer> Direct();
// Replaces the process-wide direct dialer (start-up only).
void SetDirect(std::shared_ptr<Dialer> dialer);

}  // namespace nv::net
