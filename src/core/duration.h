// Duration texts in the 1h30m notation, read exactly as Go's time.ParseDuration reads them: a
// sequence of decimal numbers with optional fractions, each followed by a unit "ns", "us" (or
// "µs" in either encoding), "ms", "s", "m" or "h", with one optional leading sign; "0" alone is
// zero. Whole parts are exact to the nanosecond; a fraction adds its float64 product with the
// unit, cut toward zero; a total beyond the int64 nanosecond range is an error.
// Pure function; thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace nv {

// Errors (texts quoted the way Go's time package quotes them):
//   time: invalid duration "x"
//   time: missing unit in duration "x"
//   time: unknown unit "u" in duration "x"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace nv
