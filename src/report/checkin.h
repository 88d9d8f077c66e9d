// Check-ins: the process-wide registry of every task's last reported status, the State handle
// through which a task reports (with an optional silence time-out), and the once-a-minute
// sender of the whole registry to the backend API. Thread-safe: the registry lock guards the
// task records and the agent status; each State has its own lock, always taken before the
// registry lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ts.h"

namespace nv::report {

// The check-in handle of one task. Setting a state after Exit is a programming error and
// panics with "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // Ok() when ok is true; does nothing otherwise.
  virtual void CondOk(bool ok) = 0;
  // "Error" with the text as event.
  virtual void Error(const std::string& text) = 0;
  // The task's last act: "Exited" (stored as "ExitedOK", "ExitedWarn" or "Exited"). Called
  // while an exception unwinds (from a destructor), it first records "Error".
  virtual void Exit() = 0;
  // The status last stored for this task through this handle or its time-out watcher.
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  // "OK" with an empty event.
  virtual void Ok() = 0;
  // Replaces the callback that receives every stored status. It runs under the State's
  // lock and must not call back into the same State.
  virtual void Subscribe(std::function<void(const std::string&)> callback) = 0;
  // "Unfinished" with the text as event.
  virtual void Unfinished(const std::string& text) = 0;
  // "Warn" with the text as event.
  virtual void Warn(const std::string& text) = 0;
};

// Runs a task's body and ends its check-in however the body ends: on a normal return
// "Exited"; when it throws, "Error" then "Exited", and the same exception continues.
void RunChecked(State& state, const std::function<void()>& body);

// The registry. One process-wide instance (Default()) serves the agent; tests make their own
// with a FakeClock.
class Checkins {
 public:
  explicit Checkins(Clock& clock = RealClock());
  Checkins(const Checkins&) = delete;
  Checkins& operator=(const Checkins&) = delete;

  // Records the agent name, the API client and the agent status (pid, version, start time,
  // and the last word of the build version as Sha).
  void Setup(const std::string& name, const std::string& version, const std::string& build_version,
             std::shared_ptr<api::Client> client);
  // Stores a status for a task and returns what was stored: "Exited" becomes "ExitedOK"
  // after "OK", "Started", "ExitedOK" or nothing, "ExitedWarn" after "Warn" or
  // "ExitedWarn", and stays "Exited" otherwise.
  std::string Update(const std::string& task, const std::string& status, const std::string& event);
  // Sends one check-in with every task record and logs the outcome. Blocks for the request
  // (the lock is not held meanwhile).
  void Send(uint64_t host);
  // Sends a check-in on the first tick and then once a minute, at a second of the minute
  // derived from the key, the host and the minute. Returns when the tick queue closes.
  void SendLoop(const std::string& key, uint64_t host, const std::shared_ptr<Chan<Time>>& ticks);
  // Opens a check-in for the task: records "Started" and, when timeout > 0, starts a
  // watcher that records "Timeout" after that long without a report.
  std::shared_ptr<State> StartWithTimeout(const std::string& task, Duration timeout);

  // Copies of the records and of the agent status.
  std::map<std::string, api::AgentTaskStatus> Tasks() const;
  api::AgentStatus Status() const;
  // Waits until every time-out watcher has ended (they end once their State exits).
  bool AwaitWatchers(std::chrono::milliseconds timeout);

  Clock& clock() const { return clock_; }

 private:
  friend class CheckinState;
  void WatcherStarted();
  void WatcherEnded();

  Clock& clock_;
  mutable std::mutex mu_;  // the check-in lock
  std::map<std::string, api::AgentTaskStatus> tasks_;
  api::AgentStatus status_;
  std::string name_;
  std::shared_ptr<api::Client> client_;

  std::mutex watchers_mu_;
  std::condition_variable watchers_cv_;
  int watchers_ = 0;
};

// The process-wide registry (on the real clock) and shorthands for its operations.
Checkins& Default();
void Setup(const std::string& name, const std::string& version, const std::string& build_version,
           std::shared_ptr<api::Client> client);
std::string Update(const std::string& task, const std::string& status, const std::string& event);
void Send(uint64_t host);
void SendLoop(const std::string& key, uint64_t host, const std::shared_ptr<Chan<Time>>& ticks);
std::shared_ptr<State> StartWithTimeout(const std::string& task, Duration timeout);

// A tick's time in whole Unix seconds.
Ts TickSeconds(Time t);

// The Sha of a build version: the text after its last space when that space is not its
// first character, else empty.
std::string ShaOf(const std::string& build_version);
// The per-agent salt of the check-in second: bytes 4 to 7 (high first) of MD5("<key>:<host>").
uint32_t CheckinSeed(const std::string& key, uint64_t host);
// The time of the next check-in after one that ended at `now`: a second, chosen from the
// seed, within the whole minute at or after now.
Ts NextCheckin(Ts now, uint32_t seed);

}  // namespace nv::report
