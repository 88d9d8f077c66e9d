// The local link between two agents over a Unix stream socket: one side listens (passive),
// the other dials (active); every connection runs a fixed list of communication functions,
// one task each, and the link reconnects until it is told to stop or no function is left.
// A new peer replaces the old one. Thread-safe; the link's tasks share one lock.
//
// Usage:
//   auto closer = agents::ConnectToSniffer(run_dir, name, host, {collector});
//   ...
//   closer.exit_request->Close();   // stop the link
//   closer.exit_completed->Recv();  // returns once every function has returned
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace nv::report {
class Checkins;
}

namespace nv::runtime::agents {

// One peer connection: a connected Unix stream socket. Close may be called from any task
// while another reads: it shuts the socket down, so a blocked read sees the end of the
// stream; the descriptor itself is released with the last reference. Thread-safe.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes, waiting for at least one; 0 at the end of the stream (also after
  // Close). Retries interrupted calls.
  Result<size_t> Read(char* buf, size_t n);
  // Writes every byte (no SIGPIPE).
  Error WriteAll(std::string_view data);
  // Shuts the connection down in both directions; later calls do nothing.
  void Close();
  bool Closed() const { return closed_.load(); }
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// A queue that several parties may close; the atomic counter makes the first close the only
// real one. Name says which queue it is in diagnostics ("intPassive", "restartPassive2", ...).
struct MulticloseChan {
  explicit MulticloseChan(std::string name) : Ch(MakeSignal()), Name(std::move(name)) {}
  // Closes Ch on the first call; later calls only count.
  void Close() {
    if (exiting.fetch_add(1) == 0) Ch->Close();
  }

  std::shared_ptr<Signal> Ch;
  std::atomic<uint32_t> exiting{0};
  std::string Name;
};

// What a communication function tells the link when it returns.
using CommFuncExitcode = uint8_t;
// Done with this connection: close it (and its restart queue) and wait for the next one.
inline constexpr CommFuncExitcode kCommDone = 0;
// Done for good: drop the function; with none left the link stops.
inline constexpr CommFuncExitcode kCommFinished = 1;
// Any other code is fatal for the link: the connection closes and the link stops.

// A communication function: runs on its own task with the connection and the connection's
// restart queue, which is closed when the connection is being replaced or the link stops.
using CommFunc = std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn,
                                                const std::shared_ptr<Signal>& restart)>;

// Starts the link's task; the default runs it under the panic supervisor with default
// options.
using Starter = std::function<void(std::function<void()> task)>;

// The caller's handle on a link: closing exit_request (or sending on it) asks the link to
// stop; the link closes exit_completed once it has fully stopped.
struct LinkCloser {
  std::shared_ptr<Signal> exit_request;
  std::shared_ptr<Signal> exit_completed;
};

// Settings a test may change; the defaults are the agent's.
struct LinkOptions {
  Duration retry_delay = std::chrono::milliseconds(250);  // after an accept or dial error
  int error_log_every = 240;             // accept/dial errors logged on the 1st, 241st, ... failure
  Clock* clock = nullptr;                // for the retry delay; null: the real clock
  report::Checkins* checkins = nullptr;  // null: the process-wide registry
  std::function<void()> listening;       // called once the passive side listens (tests)
};

// Opens the link on `path`. With no functions, exit_completed is closed at once and nothing
// runs. When checkin_name is non-empty the link records "Started" at its start, "OK" after
// each accept or dial, "Error" after each failed one and "Exited" at its end. Fatal set-up
// errors of the passive side (an invalid path, the run directory, listening) end the
// process with status 1.
LinkCloser ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                         Starter starter, std::vector<CommFunc> functions,
                         const LinkOptions& options = {});

// <run_dir>/<name>_<host>/ipc, cleaned.
std::string SnifferSocketPath(const std::string& run_dir, const std::string& name, uint64_t host);

// The passive link on the sniffer socket under the run directory, check-in
// "connectToSniffer", started under the panic supervisor with the agent's options.
LinkCloser ConnectToSniffer(const std::string& run_dir, const std::string& name, uint64_t host,
                            std::vector<CommFunc> functions);

// Dials a Unix stream socket (for the active side and for tests).
Result<std::shared_ptr<Conn>> DialUnix(const std::string& path);

}  // namespace nv::runtime::agents
