// The configuration steps of start-up: parsing the whole configuration with its
// informational exits, the required options with their fatal exits, and the settings the
// Vitess agent derives from its options. Runs on the start-up path only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_options.h"
#include "config/config.h"

namespace nv::config {

// Logs the message at FATAL (unless logging is disabled) and ends the process with `status`,
// through the one fatal exit (log::FatalStatus).
[[noreturn]] void FatalExit(int status, std::string_view message);

// Declares the query-analytics options and parses every source. A parse error is fatal
// (status 1); --help-secret prints the full usage and --license the usage terms (status 0);
// then log-level is applied and a host-id of 0 ends with "host-id flag required.".
void QueryAnalyticsConfigInit(Config& config, QueryAnalyticsOptions& options,
                              const std::vector<std::string>& args);

// Ends with "api-token flag required." and status 3 when no API token was given.
void RequireApiToken(const RuntimeOptions& runtime);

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
VitessSettings DeriveVitessSettings(VitessOptions& vitess, RuntimeOptions& runtime,
                                    const QueryAnalyticsOptions& analytics);

}  // namespace nv::config
