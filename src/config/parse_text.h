// Text parsers behind the option kinds: booleans, integers with base prefixes, floats and
// durations in the 1h30m notation. Each returns the value the parser arrived at together
// with its error, because a failed option set still stores that value.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace nv::config {

// The two error texts an option value reports for numbers and booleans.
inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kRangeError = "value out of range";

template <class T>
struct Parsed {
  T value{};
  Error error;
};

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; false otherwise.
Parsed<bool> ParseBool(std::string_view text);

// A signed integer of `bits` width: optional sign, then decimal digits or a base prefix
// ("0x", "0o", "0b", or a leading "0" for octal). Out of range: the nearest limit and
// kRangeError. Not a number: 0 and kParseError.
Parsed<int64_t> ParseInt(std::string_view text, int bits);

// As ParseInt without a sign; out of range gives the largest value.
Parsed<uint64_t> ParseUint(std::string_view text, int bits);

// Decimal or exponent notation (also "inf", "nan" and hexadecimal floats). Overflow gives
// an infinity and kRangeError.
Parsed<double> ParseFloat(std::string_view text);

// A sequence of decimal numbers (with optional fractions), each followed by a unit "ns",
// "us" (or "µs"), "ms", "s", "m" or "h", with an optional leading sign; "0" alone is zero.
// Read by the one duration parser (core/duration.h). Failure gives zero and its error.
Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace nv::config
