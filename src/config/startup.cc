/*
 * Checks a required start-up option and ends the process with a fixed status when it is missing.
 */
#include "config/startup.h"

#include "log/log.h"

namespace nv::config {

void FatalExit(int status, std::string_view message) { log::FatalStatus(status, message); }

void RequireApiToken(const RuntimeOptions& runtime) {
  if (runtime.api_token.empty()) FatalExit(3, "api-token flag required.");
}

}  // namespace nv::config
