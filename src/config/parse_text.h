// Text parsers behind the option kinds: booleans, integers with base prefixes and floats.
// Durations are read by the one duration parser, nv::ParseDuration (core/duration.h).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace nv::config {

// The two error texts an option value reports for numbers and booleans.
inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kRangeError = "value out of range";

// Each parser stores the value it arrived at in `*value` and returns its error. The value is
// stored on failure too (zero for text that is not a number or boolean, the nearest limit out
// of range), because a failed option set still stores it.

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; false otherwise.
Error ParseBool(std::string_view text, bool* value);

// A signed integer of `bits` width: optional sign, then decimal digits or a base prefix
// ("0x", "0o", "0b", or a leading "0" for octal). Out of range: the nearest limit and
// kRangeError. Not a number: 0 and kParseError.
Error ParseInt(std::string_view text, int bits, int64_t* value);

// As ParseInt without a sign; out of range gives the largest value.
Error ParseUint(std::string_view text, int bits, uint64_t* value);

// Decimal or exponent notation (also "inf", "nan" and hexadecimal floats). Overflow gives
// an infinity and kRangeError.
Error ParseFloat(std::string_view text, double* value);

}  // namespace nv::config
