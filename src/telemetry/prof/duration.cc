/*
 * Forwards to the shared parser, so results and errors are its own.
 */
#include "telemetry/prof/duration.h"

#include "core/duration.h"

namespace nv::telemetry::prof {

Result<Duration> ParseDuration(std::string_view text) { return nv::ParseDuration(text); }

}  // namespace nv::telemetry::prof
