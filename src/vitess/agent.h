// The Vitess agent's start-up after its configuration is parsed: the queues, the exit
// clean-up that the orderly shutdown runs, the runtime, the required endpoint and derived
// settings, the features, and the tasks (check-ins, self-metrics, the aggregator sender,
// events, the connection to the server, its identity and cluster, host variables and server
// metrics). Runs on the entry point's thread and never returns.
#pragma once

#include "analytics/options/options.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "vitess/options.h"

namespace nv::vitess {

struct AgentConfig {
  config::Config* config = nullptr;
  VitessOptions* vitess = nullptr;
  config::RuntimeOptions* runtime = nullptr;
  analytics::QueryAnalyticsOptions* analytics = nullptr;
};

[[noreturn]] void RunAgent(const AgentConfig& cfg);

}  // namespace nv::vitess
