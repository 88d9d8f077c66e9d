// The required runtime options of start-up with their fatal exits. Runs on the start-up path
// only. (The query-analytics parse step is in analytics/options/options.h, the Vitess agent's
// required endpoint and derived settings in vitess/options.h.)
#pragma once

#include <string_view>

#include "config/agent_options.h"
#include "config/config.h"

namespace nv::config {

// Logs the message at FATAL (unless logging is disabled) and ends the process with `status`,
// through the one fatal exit (log::FatalStatus).
[[noreturn]] void FatalExit(int status, std::string_view message);

// Ends with "api-token flag required." and status 3 when no API token was given.
void RequireApiToken(const RuntimeOptions& runtime);

}  // namespace nv::config
