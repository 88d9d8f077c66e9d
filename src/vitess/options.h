// The Vitess agent's own options (its server's HTTP endpoint, explains, the off-host
// method), bound to their options, and the settings the agent derives from them together
// with the runtime and query-analytics options. Not thread-safe: filled on the start-up
// path, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/options/options.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "config/option_kinds.h"

namespace nv::vitess {

struct VitessOptions {
  std::string binding_http;
  bool enable_explains = true;
  config::StringChoose enable_offhost{"false", {"false", "query-log"}};
};

// The three options of the Vitess agent.
void DeclareVitessOptions(config::Config& config, VitessOptions& o);

// Ends with "binding-http flag required." (status 1) when the endpoint is empty.
void RequireBindingHttp(const VitessOptions& vitess);

// Settings derived once the options are known.
struct VitessSettings {
  bool offhost = false;         // enable-offhost is not "false"
  bool explains = false;        // enable-explains, off with disable-sampling or off-host
  uint32_t digest_flags = 0x2;  // global digest flags: 0x10002 keeps hex in object names
};

// Derives the settings, turns enable-explains off where it cannot apply and clears the
// runtime's binding option (the Vitess agent finds its server through binding-http).
VitessSettings DeriveVitessSettings(VitessOptions& vitess, config::RuntimeOptions& runtime,
                                    const analytics::QueryAnalyticsOptions& analytics);

}  // namespace nv::vitess
