// nv-vitess-metrics: the monitoring agent for one vtgate or vttablet.
// The entry point runs start-up strictly in order on the main thread. So far it carries
// out the configuration part (identity, options, parse, informational exits, required
// options, derived settings); the later start-up steps slot in where marked.
#include <curl/curl.h>

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "config/agent_options.h"
#include "config/config.h"
#include "config/startup.h"
#include "core/exit.h"
#include "core/panic.h"
#include "log/log.h"
#include "vitess/agent.h"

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
nv::config::VitessOptions g_vitess;
nv::config::RuntimeOptions g_runtime;
nv::config::QueryAnalyticsOptions g_analytics;
nv::config::VitessSettings g_settings;

// The configuration steps of start-up: identity, options, parse and derived settings.
void ConfigInit(const std::vector<std::string>& args) {
  Config& c = TheConfig();
  c.Reset();
  c.Name = "nv-vitess-metrics";
  c.Version = NV_VERSION;
  c.ConfigFile = "/etc/norvane/nv-vitess-metrics.conf,/etc/norvane/global.conf";
  c.EnvPrefix = "NV";
  c.BuildVersion = NV_BUILD_VERSION;
  c.Init();
  nv::config::DeclareVitessOptions(c, g_vitess);

  // The runtime's share: its options, then the query-analytics options and the parse.
  nv::config::DeclareRuntimeOptions(c, g_runtime);
  nv::config::QueryAnalyticsConfigInit(c, g_analytics, args);
  nv::config::RequireApiToken(g_runtime);
  // Next here: the rest of the runtime start-up (API client, network set-up, configuration
  // from the API, log output, instance lock, signal handling, check-in, digest settings,
  // tick source).

  nv::config::RequireBindingHttp(g_vitess);
  g_settings = nv::config::DeriveVitessSettings(g_vitess, g_runtime, g_analytics);
}

[[noreturn]] void Run(const std::vector<std::string>& args) {
  ConfigInit(args);
  nv::vitess::RunAgent({&TheConfig(), &g_vitess, &g_runtime, &g_analytics, g_settings});
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global state, and no death by a closed socket.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    Run(args);
  } catch (...) {
    nv::log::Log(nv::log::kFatal, "PANIC: " + nv::PanicValue(std::current_exception()));
    nv::Exit(125);
  }
}
