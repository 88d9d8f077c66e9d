// Duration texts of profile options, read by the one duration parser (core/duration.h):
// decimal numbers with optional fractions, each followed by a unit "ns", "us" (or "µs"), "ms",
// "s", "m" or "h", with an optional sign; "0" alone is zero. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace nv::telemetry::prof {

// Errors: time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "u" in duration "x".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace nv::telemetry::prof
