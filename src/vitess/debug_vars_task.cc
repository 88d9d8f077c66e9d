/*
 * Runs one blocking loop per task, in which each tick leads to a read, a reduction and a queued
 * sample. The sampler outlives the ticks because a restart shows only against earlier counters.
 */
#include "vitess/debug_vars_task.h"

#include "core/task.h"
#include "log/log.h"
#include "telemetry/sys/exp_logger.h"

namespace nv::vitess {

void GetDebugVars(const DebugVarsTask& task, Chan<Time>& ticks, telemetry::SampleQueue& samples) {
  Clock& clock = task.clock ? *task.clock : RealClock();
  DebugVarsSampler sampler(*task.tables);
  telemetry::sys::expLoggerState throttle(10, "getDebugVars:");
  auto report = [&](const Error& e) {
    if (task.report) task.report(e);
  };
  while (auto tick = ticks.Recv()) {
    nlohmann::json doc;
    Error err = task.db->JsonRequest("/debug/vars", &doc);
    if (!throttle.VerifyNoError(clock.Now(), err)) {
      report(Error(""));
      continue;
    }
    // Stamps the sample with the tick's time in whole seconds, so a slow read does not shift it.
    auto ts = static_cast<Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    auto out = sampler.Process(doc, task.host, ts);
    if (out.significant_change) {
      if (task.significant_change) {
        // Copies the reason and the callback, since this function returns without waiting for the
        // new task.
        std::string reason = *out.significant_change;
        auto fn = task.significant_change;
        Go("SignificantChange", [fn, reason] { fn(reason); });
      }
      return;
    }
    if (out.sample.points.empty()) {
      report(Error(""));
      continue;
    }
    if (!samples.Send(std::move(out.sample))) return;  // the samples queue closed: stopping
    // Reached only once the queue has taken the sample.
    report(Error());
  }
}

}  // namespace nv::vitess
