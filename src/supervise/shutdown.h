// The agent's orderly shutdown on the first SIGHUP, SIGINT or SIGTERM (or SelfInterrupt):
// the shutdown event goes to the backend while the entry point's clean-up runs under a panic
// guard; after both finish, or 5.5 seconds at most, the agent logs its exit line and exits
// with status 0. Thread-safe.
//
// Usage (start-up): supervise::HandleStandardSignals(&api, host_id, "nv-vitess-metrics",
//     version, [&](int signal, supervise::CleanupProgress& progress) { ...; return clean; });
// The exit line reads: "<name> version <version> exiting on <signal> <event mark> <extra
// mark>", with the marks "[event:sent]" / "[event:timeout]" and "[extra:clean]",
// "[extra:dirty]", "[extra:panic]" or "[extra:timeout:<progress>]".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/gofmt.h"

namespace nv::supervise {

// Sends the "Agent Shutdown" event to the backend. May block; the shutdown stops waiting for
// it after the time-out.
class ShutdownNotifier {
 public:
  virtual ~ShutdownNotifier() = default;
  virtual Error SendShutdownEvent(uint64_t host, const std::string& message) = 0;
};

// How far the clean-up got, shown in "[extra:timeout:<progress>]" when it overruns. Holds
// any value printable with %v; "<nil>" until set. Thread-safe.
class CleanupProgress {
 public:
  template <class T>
  void Set(const T& value) {
    SetArg(FmtArg(value));
  }
  void SetArg(FmtArg value);
  // A live object: `render` gives its state when the progress is read (at a time-out), not
  // when it is set.
  void SetLive(std::function<std::string()> render);
  // The value rendered with %v.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::optional<FmtArg> value_;
  std::function<std::string()> live_;
};

// The entry point's clean-up: returns whether it finished cleanly.
using Cleanup = std::function<bool(int signal, CleanupProgress& progress)>;

struct ShutdownMarks {
  std::string event;  // "[event:sent]" or "[event:timeout]"
  std::string extra;  // empty without clean-up
};

// Runs the shutdown for `signal` without exiting: sends the event and runs the clean-up on
// their own tasks and waits for both or for `timeout` of `clock`. A task still running at the
// time-out is left behind (the process is about to exit).
ShutdownMarks RunShutdown(int signal, ShutdownNotifier& client, uint64_t host,
                          const std::string& name, const std::string& version, Cleanup cleanup,
                          Duration timeout, Clock& clock = RealClock());

inline constexpr Duration kShutdownTimeout = std::chrono::milliseconds(5500);

// Installs the agent's signal handler (see signals.h): on the first signal RunShutdown with
// 5.5 s, the exit line at INFO, exit status 0. `client` must outlive the process; `cleanup`
// may be empty.
void HandleStandardSignals(ShutdownNotifier& client, uint64_t host, std::string name,
                           std::string version, Cleanup cleanup);

}  // namespace nv::supervise
