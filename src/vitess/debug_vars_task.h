// The server-metrics task: on every tick reads /debug/vars, reduces it to one sample of
// "host.status." points and queues the sample for the aggregator. A decrease of the watched
// counter (a server restart) hands the reason to `significant_change` and ends the task.
#pragma once

#include <functional>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "telemetry/send_loops.h"
#include "vitess/server_metrics.h"
#include "vitess/vitess_db.h"

namespace nv::vitess {

struct DebugVarsTask {
  VitessDB* db = nullptr;
  const DebugVarsTables* tables = nullptr;
  uint64_t host = 0;
  // Called (on a task of its own) with the reason when the server restarted.
  std::function<void(const std::string&)> significant_change;
  // Outcome of each tick: no error for a sent sample (the check-in's Ok), else the error
  // (empty text when the tick produced no point).
  std::function<void(const Error&)> report;
  Clock* clock = nullptr;
};

// Runs until `ticks` closes or a significant change ends it.
void GetDebugVars(const DebugVarsTask& task, Chan<Time>& ticks, telemetry::SampleQueue& samples);

}  // namespace nv::vitess
