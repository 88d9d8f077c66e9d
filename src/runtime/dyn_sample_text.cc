/*
 * Connects two process signals to the sample-text switch and the feature shown for it. The watcher
 * sets up a queue fed by a signal-waiting thread, and the task loop drains that queue, changing
 * the switch and the feature together. The loop ends when the queue is closed.
 */
#include "runtime/dyn_sample_text.h"

#include <atomic>

#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "supervise/signal_waiter.h"

namespace nv::runtime {
namespace {

std::atomic<bool> g_watching{false};

}  // namespace

std::shared_ptr<Chan<int>> WatchDynSampleTextSignals() {
  // The exchange tests and sets in one step, so of two racing callers exactly one goes on.
  if (g_watching.exchange(true)) throw Panic("WatchDynSampleTextSignals called twice");
  auto queue = MakeChan<int>(1);
  supervise::StartSignalWaiter("dynSampleTextSignals",
                               {kResetDynSampleTextSignal, kEnableDynSampleTextSignal}, queue);
  return queue;
}

void RunDynSampleText(Chan<int>& signals, bool dyn_sample_text,
                      analytics::sampling::AtomicBool& the_switch,
                      const std::function<std::shared_ptr<report::Feature>()>& query_samples) {
  while (auto signal = signals.Recv()) {
    // Ignored signals are still received, which keeps the queue from staying full.
    if (!dyn_sample_text) continue;
    if (*signal == kResetDynSampleTextSignal) {
      log::Println("Resetting dyn sample text");
      the_switch.Set(false);
      if (auto f = query_samples()) {
        f->OverrideOkState(report::kInitializing, report::kDefaultSeverity, "");
        f->SetState(report::kInitializing);
        f->SetAttribute("dyn", "allowed");
      }
    } else if (*signal == kEnableDynSampleTextSignal) {
      log::Println("Enabling dyn sample text");
      if (auto f = query_samples()) {
        // kUninitialized lifts the earlier override, so a later Ok shows as Ok.
        f->OverrideOkState(report::kUninitialized, report::kDefaultSeverity, "");
        f->SetState(report::kInitializing);
        f->SetAttribute("dyn", "enabled");
      }
      // The feature is ready to report Ok before samples start carrying their text.
      the_switch.Set(true);
    }
  }
}

}  // namespace nv::runtime
