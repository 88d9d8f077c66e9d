// nv-vitess-metrics: the monitoring agent for one vtgate or vttablet.
// The entry point runs start-up strictly in order on the main thread: the configuration
// (identity, options, parse, informational exits, the API token), then the agent itself.
#include <exception>
#include <string>
#include <vector>

#include "analytics/options/options.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "config/startup.h"
#include "core/exit.h"
#include "log/log.h"
#include "net/curl_transport.h"
#include "supervise/fatal.h"
#include "supervise/signals.h"
#include "vitess/agent.h"
#include "vitess/options.h"

#ifndef NV_VERSION
#define NV_VERSION "0.0.0"
#endif
#ifndef NV_BUILD_VERSION
#define NV_BUILD_VERSION "unknown build"
#endif

namespace {

using nv::config::Config;

// Process-wide configuration: written during start-up only, read afterwards.
Config& TheConfig() {
  static auto* config = new Config;
  return *config;
}
nv::vitess::VitessOptions g_vitess;
nv::config::RuntimeOptions g_runtime;
nv::analytics::QueryAnalyticsOptions g_analytics;

// The configuration steps of start-up: identity, options, parse and the required token. The
// agent's own start-up (runtime, required endpoint, derived settings, tasks) follows.
void ConfigInit(const std::vector<std::string>& args) {
  Config& c = TheConfig();
  c.Reset();
  c.Name = "nv-vitess-metrics";
  c.Version = NV_VERSION;
  c.Synopsis =
      "a monitoring agent for Vitess: it reads one vtgate's or vttablet's status endpoint and "
      "sends server metrics, query analytics and explain plans to the local metrics aggregator "
      "and the backend API.";
  c.ConfigFile = "/etc/norvane/nv-vitess-metrics.conf,/etc/norvane/global.conf";
  c.EnvPrefix = "NV";
  c.BuildVersion = NV_BUILD_VERSION;
  c.Init();
  nv::vitess::DeclareVitessOptions(c, g_vitess);

  // The runtime's share: its options, then the query-analytics options and the parse.
  nv::config::DeclareRuntimeOptions(c, g_runtime);
  nv::analytics::QueryAnalyticsConfigInit(c, g_analytics, args);
  nv::config::RequireApiToken(g_runtime);
}

[[noreturn]] void Run(const std::vector<std::string>& args) {
  ConfigInit(args);
  nv::vitess::RunAgent({&TheConfig(), &g_vitess, &g_runtime, &g_analytics});
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a stop requested before the orderly shutdown is in place ends
  // the process at once (nothing has been started that needs stopping); libcurl's global
  // state; no death by a closed socket.
  nv::supervise::CatchEarlySignals([](int signal) {
    nv::log::Println("nv-vitess-metrics version", NV_VERSION, "exiting on",
                     nv::supervise::SignalName(signal), "during start-up");
    nv::Exit(0);
  });
  nv::net::GlobalHttpInit();
  std::vector<std::string> args(argv + 1, argv + argc);
  nv::supervise::CatchPanic([&] { Run(args); });
  return 0;
}
