/*
 * Runs two tasks, one sending the shutdown event and one running the clean-up, against a single
 * deadline, and turns the result into two text marks. The tasks report through channels: the event
 * task closes its signal, the clean-up task sends an Outcome. RunShutdown loops over Select and
 * stops waiting for a task once it has reported. The shared CleanupProgress is written by the
 * clean-up and read by the waiting side when time runs out. HandleStandardSignals wraps this in a
 * signal handler that logs the marks and then exits.
 */
#include "supervise/shutdown.h"

#include <memory>
#include <optional>

#include "core/chan.h"
#include "core/exit.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "log/log.h"
#include "supervise/signals.h"
#include "supervise/stack.h"

namespace nv::supervise {
namespace {

enum class Outcome { kClean, kDirty, kPanic };

}  // namespace

void CleanupProgress::SetArg(FmtArg value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
  // At most one of value_ and live_ is set: each setter clears the other, so String() shows the
  // latest call.
  live_ = nullptr;
}

void CleanupProgress::SetLive(std::function<std::string()> render) {
  std::lock_guard<std::mutex> lock(mu_);
  value_.reset();
  live_ = std::move(render);
}

std::string CleanupProgress::String() const {
  std::function<std::string()> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!live_) return value_ ? Sprintf("%v", *value_) : "<nil>";
    // Copied so that the callback runs without mu_ held; a render that called back into this
    // object would otherwise deadlock.
    live = live_;
  }
  return live();
}

ShutdownMarks RunShutdown(int signal, ShutdownNotifier& client, uint64_t host,
                          const std::string& name, const std::string& version, Cleanup cleanup,
                          Duration timeout, Clock& clock) {
  // The deadline is fixed once, so every pass of the loop shares it: with 5.5 s, an event done
  // after 2 s leaves 3.5 s for the clean-up.
  const SelectOptions until{.clock = &clock, .deadline = clock.Now() + timeout};
  auto event_sent = MakeSignal();
  // Room for one outcome lets a clean-up that ends after the time-out still send it and finish,
  // though nobody receives.
  auto cleanup_done = MakeChan<Outcome>(1);
  auto progress = std::make_shared<CleanupProgress>();

  std::string message =
      Sprintf("%s %s stopped: signal received (%s)", name, version, SignalName(signal));
  Go("shutdownEvent", [event_sent, &client, host, message] {
    try {
      (void)client.SendShutdownEvent(host, message);
    } catch (...) {
      log::Warnf("sending shutdown event: %v", PanicValue(std::current_exception()));
    }
    // Also reached after an exception, so "[event:sent]" means that the attempt ended; the
    // returned Error is not looked at.
    event_sent->Close();
  });
  // Must be read before `cleanup` is moved into the task below.
  bool cleanup_running = static_cast<bool>(cleanup);
  if (cleanup_running) {
    Go("exitCleanup", [cleanup_done, progress, signal, cleanup = std::move(cleanup)] {
      Outcome outcome;
      try {
        outcome = cleanup(signal, *progress) ? Outcome::kClean : Outcome::kDirty;
      } catch (...) {
        log::Warnf("EXIT CLEANUP PANIC: %v\n%s", PanicValue(std::current_exception()), Stack());
        outcome = Outcome::kPanic;
      }
      cleanup_done->Send(outcome);
    });
  }

  ShutdownMarks marks{"[event:timeout]", ""};
  bool event_running = true;
  while (event_running || cleanup_running) {
    std::optional<Outcome> outcome;
    // Cases: 0 the event was sent, 1 the clean-up ended.
    int ready;
    if (event_running && cleanup_running) {
      ready = Select(until, OnReady(event_sent), OnRecv(cleanup_done, outcome));
    } else if (event_running) {
      ready = Select(until, OnReady(event_sent));
    } else {
      // Select numbers its cases by position, so a lone clean-up comes back as 0; it is mapped to
      // 1 to fit the branches below.
      ready = Select(until, OnRecv(cleanup_done, outcome)) == 0 ? 1 : kSelectTimeout;
    }
    if (ready == 0) {
      event_running = false;
      marks.event = "[event:sent]";
    } else if (ready == 1) {
      cleanup_running = false;
      marks.extra = *outcome == Outcome::kPanic   ? "[extra:panic]"
                    : *outcome == Outcome::kClean ? "[extra:clean]"
                                                  : "[extra:dirty]";
    } else {
      // Rendering may run the clean-up's own callback, so a throw becomes the text "panic" and the
      // exit line is still logged.
      if (cleanup_running) {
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
