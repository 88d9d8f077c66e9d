#include "supervise/shutdown.h"

#include <condition_variable>
#include <memory>

#include "core/exit.h"
#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "supervise/signals.h"
#include "supervise/stack.h"

namespace nv::supervise {
namespace {

enum class Outcome { kRunning, kClean, kDirty, kPanic };

// What the shutdown's tasks report back; shared with tasks that may outlive the wait.
struct ShutdownState {
  std::mutex mu;
  std::condition_variable cv;
  bool event_done = false;
  Outcome cleanup = Outcome::kRunning;
};

}  // namespace

void CleanupProgress::SetArg(FmtArg value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

std::string CleanupProgress::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!value_) return "<nil>";
  return Sprintf("%v", *value_);
}

ShutdownMarks RunShutdown(int signal, ShutdownNotifier& client, uint64_t host,
                          const std::string& name, const std::string& version, Cleanup cleanup,
                          Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto state = std::make_shared<ShutdownState>();
  auto progress = std::make_shared<CleanupProgress>();

  std::string message =
      Sprintf("%s %s stopped: signal received (%s)", name, version, SignalName(signal));
  Go("shutdownEvent", [state, &client, host, message] {
    try {
      (void)client.SendShutdownEvent(host, message);
    } catch (...) {
      log::Warnf("sending shutdown event: %v", PanicValue(std::current_exception()));
    }
    std::lock_guard<std::mutex> lock(state->mu);
    state->event_done = true;
    state->cv.notify_all();
  });
  bool has_cleanup = static_cast<bool>(cleanup);
  if (has_cleanup) {
    Go("exitCleanup", [state, progress, signal, cleanup = std::move(cleanup)] {
      Outcome outcome;
      try {
        outcome = cleanup(signal, *progress) ? Outcome::kClean : Outcome::kDirty;
      } catch (...) {
        log::Warnf("EXIT CLEANUP PANIC: %v\n%s", PanicValue(std::current_exception()), Stack());
        outcome = Outcome::kPanic;
      }
      std::lock_guard<std::mutex> lock(state->mu);
      state->cleanup = outcome;
      state->cv.notify_all();
    });
  }

  ShutdownMarks marks{"[event:timeout]", ""};
  std::unique_lock<std::mutex> lock(state->mu);
  bool event_seen = false;
  bool cleanup_seen = !has_cleanup;
  while (!event_seen || !cleanup_seen) {
    bool woke = state->cv.wait_until(lock, deadline, [&] {
      return (!event_seen && state->event_done) ||
             (!cleanup_seen && state->cleanup != Outcome::kRunning);
    });
    if (!woke) {
      if (!cleanup_seen) {
        std::string text;
        try {
          text = progress->String();
        } catch (...) {
          text = "panic";
        }
        marks.extra = "[extra:timeout:" + text + "]";
      }
      break;
    }
    if (!event_seen && state->event_done) {
      event_seen = true;
      marks.event = "[event:sent]";
    }
    if (!cleanup_seen && state->cleanup != Outcome::kRunning) {
      cleanup_seen = true;
      marks.extra = state->cleanup == Outcome::kPanic   ? "[extra:panic]"
                    : state->cleanup == Outcome::kClean ? "[extra:clean]"
                                                        : "[extra:dirty]";
    }
  }
  return marks;
}

void HandleStandardSignals(ShutdownNotifier& client, uint64_t host, std::string name,
                           std::string version, Cleanup cleanup) {
  HandleStandardSignals([&client, host, name = std::move(name), version = std::move(version),
                         cleanup = std::move(cleanup)](int signal) {
    ShutdownMarks marks =
        RunShutdown(signal, client, host, name, version, cleanup, kShutdownTimeout);
    log::Println(name, "version", version, "exiting on", SignalName(signal), marks.event,
                 marks.extra);
    Exit(0);
  });
}

}  // namespace nv::supervise
