// The dynamic sample-text task: the supervisor turns full sample text on (signal 51) and
// back off (signal 50) without a restart. A dedicated thread takes the two signals and hands
// them through a capacity-1 queue to the task, which flips the switch and updates the Query
// Samples feature. Thread-safe; the watcher is started once per process.
#pragma once

#include <functional>
#include <memory>

#include "analytics/sampling/sampling.h"
#include "core/chan.h"
#include "report/features.h"

namespace nv::runtime {

inline constexpr int kResetDynSampleTextSignal = 50;
inline constexpr int kEnableDynSampleTextSignal = 51;

// Blocks signals 50 and 51 in the calling thread (and so in every thread it starts
// afterwards), starts a thread that takes them with sigwaitinfo, and returns the queue
// (capacity 1) it feeds; a signal arriving while another waits is dropped. A signal that
// reaches a thread started earlier is forwarded to the waiting thread. A second call panics
// with "WatchDynSampleTextSignals called twice".
std::shared_ptr<Chan<int>> WatchDynSampleTextSignals();

// Reads signals until the queue closes. Without dyn-sample-text every signal is ignored.
// 50: logs "Resetting dyn sample text", switches off, and the feature reports Initializing
// in place of Ok, with "dyn" = "allowed". 51: logs "Enabling dyn sample text", the feature
// reports Ok again, with "dyn" = "enabled", then switches on. `query_samples` gives the
// feature (null before it is registered: only the switch changes).
void RunDynSampleText(Chan<int>& signals, bool dyn_sample_text,
                      analytics::sampling::AtomicBool& the_switch,
                      const std::function<std::shared_ptr<report::Feature>()>& query_samples);

}  // namespace nv::runtime
