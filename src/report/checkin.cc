/*
 * Keeps the latest status of each task in a registry and sends the whole set to the API. A task
 * reports through its state object, which writes to the registry; if it has a time-out, a watcher
 * marks it "Timeout" when reports stop. SendLoop turns a stream of ticks into check-ins spread by
 * a seed. Locks are taken in one order, the state's mutex before the registry's. Setup must run
 * before Send, which otherwise logs a warning and sends nothing.
 */
#include "report/checkin.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/gofmt.h"
#include "core/md5.h"
#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "supervise/robust.h"

namespace nv::report {

namespace {
constexpr auto kWarnEvery = std::chrono::seconds(60);
}  // namespace

// Rounds down rather than towards zero, so half a second before the epoch gives -1.
Ts TickSeconds(Time t) {
  return static_cast<Ts>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The State of one task. The watcher task (timeout > 0) holds a reference to it until the
// state exits.
class CheckinState : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(Checkins& registry, std::string name, Duration timeout)
      : registry_(registry), name_(std::move(name)), timeout_(timeout) {}

  // False records nothing and does not count as a report, so a watched task that keeps passing
  // false runs into its time-out.
  void CondOk(bool ok) override {
    if (ok) Ok();
  }
  void Error(const std::string& text) override { Set("Error", text); }
  // The "Error" recorded first makes the registry store plain "Exited" instead of "ExitedOK".
  void Exit() override {
    // Unwinding: the task is ending by an exception that its caller will see.
    if (std::uncaught_exceptions() > 0) Set("Error", "");
    Set("Exited", "");
  }
  std::string Get() const override {
    std::lock_guard lock(mux_);
    return status_;
  }
  std::string Name() const override { return name_; }
  void Ok() override { Set("OK", ""); }
  // Replaces any earlier callback. It is called with mux_ held, so it must not call Get, Subscribe
  // or a reporting method of the same state.
  void Subscribe(std::function<void(const std::string&)> callback) override {
    std::lock_guard lock(mux_);
    cb_ = std::move(callback);
  }
  void Unfinished(const std::string& text) override { Set("Unfinished", text); }
  void Warn(const std::string& text) override { Set("Warn", text); }

  // Records "Started"; with a time-out, starts the watcher.
  void Start() {
    {
      std::lock_guard lock(mux_);
      status_ = registry_.Update(name_, "Started", "");
      // Set before the watcher starts, because Watch dereferences it without a check.
      if (timeout_ > Duration::zero()) last_ts_ = registry_.clock().Now();
    }
    if (timeout_ > Duration::zero()) {
      // Counted before the launch, so AwaitWatchers cannot see zero while the new task has yet to
      // run.
      registry_.WatcherStarted();
      auto self = shared_from_this();
      Go("checkin-watch", [self] {
        self->Watch();
        self->registry_.WatcherEnded();
      });
    }
  }

 private:
  void Set(const std::string& status, const std::string& event) {
    std::lock_guard lock(mux_);
    // Nothing may be reported after the exit, and a second Exit throws too.
    if (exited_) throw Panic("checkin " + status + " for exited " + name_);
    std::string stored = registry_.Update(name_, status, event);
    // Any report restarts the time-out, whatever its status.
    if (last_ts_) last_ts_ = registry_.clock().Now();
    // Tests the requested status, since the stored one may be "ExitedOK" or "ExitedWarn".
    if (status == "Exited") {
      exited_ = true;
      latch_.Notify();  // the watcher ends now rather than after its sleep
    }
    status_ = stored;
    if (cb_) cb_(stored);
  }

  // Sleeps until `wake`; false when the state exited meanwhile.
  bool SleepUntil(Time wake) {
    Clock& clock = registry_.clock();
    for (;;) {
      // Reset comes before the look at exited_. The other way round, a Notify arriving between the
      // two would be wiped and the watcher would sleep its full time.
      latch_.Reset();
      {
        std::lock_guard lock(mux_);
        if (exited_) return false;
      }
      if (clock.Now() >= wake) return true;
      clock.WaitUntil(latch_, wake);
    }
  }

  // Sleeps until the earliest moment the time-out can be reached. With 30 s and a last report at
  // 20 s, it wakes at 30, finds 10 s elapsed, sleeps 20 more and times out at 50 if nothing else
  // came.
  void Watch() {
    Clock& clock = registry_.clock();
    Duration delay = timeout_;
    bool was_over = false;
    std::optional<Time> last_warning;
    for (;;) {
      if (!SleepUntil(clock.Now() + delay)) return;
      std::lock_guard lock(mux_);
      // Checked again because the state may have exited after SleepUntil released the lock.
      if (exited_) return;
      Time now = clock.Now();
      Duration elapsed = now - *last_ts_;
      bool over = elapsed >= timeout_;
      if (over) {
        if (!was_over) {
          // Written straight to the registry: Set would lock mux_ a second time and move last_ts_,
          // making the time-out look like a report. Done only on entering the time-out, not at
          // each later wake.
          status_ = registry_.Update(name_, "Timeout", "");
          if (cb_) cb_(status_);
        }
        // Limits the log, not the status. With a 25 s time-out and no reports, the wakes at 25,
        // 50, 75 and 100 s warn at 25 and 100. The time of the last warning is kept when the task
        // recovers.
        if (!last_warning || now - *last_warning >= kWarnEvery) {
          log::Warnln("checkin timeout for", name_);
          last_warning = now;
        }
        delay = timeout_;
      } else {
        delay = timeout_ - elapsed;
      }
      was_over = over;
    }
  }

  Checkins& registry_;
  const std::string name_;
  const Duration timeout_;
  WakeLatch latch_;

  mutable std::mutex mux_;
  std::optional<Time> last_ts_;  // set only for a task with a time-out
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  std::string status_;
};

void RunChecked(State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // Needed here because inside a catch block the exception no longer counts as uncaught, so Exit
    // would not record the error by itself.
    state.Error("");
    state.Exit();
    throw;
  }
  state.Exit();
}

Checkins::Checkins(Clock& clock) : clock_(clock) {}

void Checkins::Setup(const std::string& name, const std::string& version,
                     const std::string& build_version, std::shared_ptr<api::Client> client) {
  std::lock_guard lock(mu_);
  name_ = name;
  client_ = std::move(client);
  status_.pid = static_cast<int>(getpid());
  status_.version = version;
  status_.started = status_.ts = ts::Now(clock_);
  status_.sha = ShaOf(build_version);
}

// Returns the status as stored, which for "Exited" depends on the previous one: a good or unknown
// past gives "ExitedOK", a warning "ExitedWarn", and others such as "Error" or "Timeout" leave
// "Exited". Records are kept by task name, so two states with the same name overwrite each other.
std::string Checkins::Update(const std::string& task, const std::string& status,
                             const std::string& event) {
  std::lock_guard lock(mu_);
  std::string stored = status;
  if (status == "Exited") {
    auto it = tasks_.find(task);
    std::string prev = it == tasks_.end() ? "" : it->second.status;
    if (prev.empty() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
      stored = "ExitedOK";
    } else if (prev == "Warn" || prev == "ExitedWarn") {
      stored = "ExitedWarn";
    }
  }
  tasks_[task] = api::AgentTaskStatus{task, stored, event, ts::Now(clock_)};
  return stored;
}

void Checkins::Send(uint64_t host) {
  api::AgentStatus s;
  std::string name;
  std::shared_ptr<api::Client> client;
  {
    // Copies everything under the lock and makes the request after releasing it, so tasks can go
    // on reporting during a slow call.
    std::lock_guard lock(mu_);
    status_.ts = ts::Now(clock_);
    s = status_;
    s.tasks.reserve(tasks_.size());
    for (const auto& [task, record] : tasks_) s.tasks.push_back(record);
    name = name_;
    client = client_;
  }
  if (!client) {
    log::Warnln("checkin failed:", nv::Error("no API client"));
    return;
  }
  api::ApiResult r = client->Agents.CheckIn(host, name, s.pid, std::move(s.version), s.started,
                                            std::move(s.sha), s.ts, std::move(s.tasks));
  if (!r.error.ok()) {
    log::Warnln("checkin failed:", r.error);
  } else if (!r.response || r.response->status_code != 200) {
    // Code 0 stands for a call that gave neither an error nor a response.
    int code = r.response ? r.response->status_code : 0;
    std::string text = r.response ? r.response->status : "";
    log::Println("checkin failed with http status", code, text);
  } else {
    log::Println("checkin OK");
  }
}

// Runs until the channel yields no more ticks. The first tick sends at once, as next is still 0;
// later ones are skipped until next is reached. A failed check-in also waits for the next slot.
void Checkins::SendLoop(const std::string& key, uint64_t host,
                        const std::shared_ptr<Chan<Time>>& ticks) {
  const uint32_t seed = CheckinSeed(key, host);
  Ts next = 0;
  while (auto tick = ticks->Recv()) {
    Ts e = TickSeconds(*tick);
    if (next != 0 && e < next) continue;
    Send(host);
    // Uses the clock after sending, not the tick, so the time spent in the request is taken into
    // account.
    next = NextCheckin(ts::Now(clock_), seed);
    log::Debugln("\tCheckin done! Go again at", supervise::FormatTime(ts::Time(next)));
  }
}

std::shared_ptr<State> Checkins::StartWithTimeout(const std::string& task, Duration timeout) {
  log::Debugln("checkin start for", task);
  // Must be owned by a shared_ptr before Start, which calls shared_from_this when there is a
  // time-out.
  auto state = std::make_shared<CheckinState>(*this, task, timeout);
  state->Start();
  return state;
}

std::map<std::string, api::AgentTaskStatus> Checkins::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

api::AgentStatus Checkins::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Checkins::WatcherStarted() {
  std::lock_guard lock(watchers_mu_);
  watchers_++;
}

void Checkins::WatcherEnded() {
  std::lock_guard lock(watchers_mu_);
  if (--watchers_ == 0) watchers_cv_.notify_all();
}

// False when watchers are still running at the deadline. They use the registry until WatcherEnded,
// so it has to outlive them.
bool Checkins::AwaitWatchers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(watchers_mu_);
  return watchers_cv_.wait_for(lock, timeout, [&] { return watchers_ == 0; });
}

Checkins& Default() {
  static Checkins* registry = new Checkins(RealClock());  // lives as long as the process
  return *registry;
}

void Setup(const std::string& name, const std::string& version, const std::string& build_version,
           std::shared_ptr<api::Client> client) {
  Default().Setup(name, version, build_version, std::move(client));
}
std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  return Default().Update(task, status, event);
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(const std::string& key, uint64_t host, const std::shared_ptr<Chan<Time>>& ticks) {
  Default().SendLoop(key, host, ticks);
}
std::shared_ptr<State> StartWithTimeout(const std::string& task, Duration timeout) {
  return Default().StartWithTimeout(task, timeout);
}

// The text after the last space: "1.2 abc" gives "abc". No space, or one only at the start, gives
// an empty text.
std::string ShaOf(const std::string& build_version) {
  size_t space = build_version.rfind(' ');
  if (space == std::string::npos || space == 0) return "";
  return build_version.substr(space + 1);
}

// Depends only on key and host, so a host keeps its seed across restarts.
uint32_t CheckinSeed(const std::string& key, uint64_t host) {
  Md5Digest d = Md5(Sprintf("%s:%d", key, host));
  return (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
}

Ts NextCheckin(Ts now, uint32_t seed) {
  // Rounds up to a full minute: 125 becomes 180, while 120 stays 120.
  Ts minute = now % 60 == 0 ? now : now - now % 60 + 60;
  return ts::RandomlyWithinNext(minute, 60, seed);
}

}  // namespace nv::report
