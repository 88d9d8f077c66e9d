// The agent runtime's start-up after the configuration has been parsed: the API client,
// network set-up, configuration from the API, log output, the single-instance lock, signal
// handling with the entry point's clean-up, the configuration report, the supervision
// options, the network namespace of the monitored server, the digest settings and the tick
// source. Runs once, on the entry point's thread, before the agent's tasks start; fatal
// conditions end the process with their statuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/options/options.h"
#include "api/client.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "core/clock.h"
#include "report/tags.h"
#include "supervise/shutdown.h"
#include "ticker/ticker.h"

namespace nv::runtime {

struct StartupInput {
  config::Config* config = nullptr;
  config::RuntimeOptions* runtime = nullptr;
  analytics::QueryAnalyticsOptions* analytics = nullptr;
  std::string host_type;       // fills "%t" of the credentials file
  supervise::Cleanup cleanup;  // the entry point's exit clean-up
  // Tests: replaces the check-in set-up, the first check-in and the start-up event (by
  // default done on the process-wide check-in registry).
  std::function<void(api::Client& api, uint64_t host)> checkin_setup;
  // Tests: the tick source's clock (null: the real clock). Must outlive the process.
  Clock* ticker_clock = nullptr;
};

struct Runtime {
  std::shared_ptr<api::Client> api;
  std::shared_ptr<ticker::Ticker> ticker;
  std::shared_ptr<report::Syncer> tag_syncer;
  uint64_t host = 0;
  std::vector<std::string> aggr_uris;  // with {RUNDIR} replaced
  std::string credentials_file;        // with %h and %t replaced
  // The agent's identity and the sampling options InitFeatures describes.
  std::string name;
  std::string version;
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dyn_sample_text = false;
};

// Runs the start-up steps; never returns on a fatal condition.
Runtime StartRuntime(const StartupInput& in);

// The log file of an agent: <log-dir>/<name>_<host>.log.
std::string LogFilePath(const std::string& log_dir, const std::string& name, uint64_t host);

}  // namespace nv::runtime
