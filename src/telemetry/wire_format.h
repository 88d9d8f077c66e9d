// The two aggregator wire formats. Binary buffer (integers big-endian): u16 total length,
// u16 observation count, u64 host, u32 Unix seconds, then per observation an IEEE-754
// double, the type letter, a one-byte name length and the name. Text: one line per
// observation, "[host ]name value type", host left out when 0, times written in
// microseconds with the suffix "us". Decoders serve the local aggregator stand-in and tests.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "telemetry/sample.h"

namespace nv::telemetry {

inline constexpr size_t kBinbufHeaderSize = 16;
// Fixed bytes of one observation besides its name.
inline constexpr size_t kBinbufObservationOverhead = 10;
// The longest name the one-byte length can describe.
inline constexpr size_t kMaxBinaryNameLength = 255;

struct BinbufEncoding {
  size_t count = 0;  // observations taken from the front of the input
  size_t size = 0;   // bytes written, header included (0 when count is 0)
};

// Encodes observations from the front of `obs`, in order, for as long as the buffer stays
// within `buf.size()` bytes; never splits one. Host and time stamp come from the first
// observation. Stops before an observation whose name is longer than kMaxBinaryNameLength.
// Returns count 0 when not even the first fits.
BinbufEncoding EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);

// Appends the text line of one observation (without a line feed). Panics "unimplemented
// type <letter>" for a type letter other than c, d, g and t.
void AppendTextLine(const Observation& obs, std::string& out);

// Appends a float in plain decimal notation with the fewest digits that read back to the
// same value, never in exponent form ("NaN", "+Inf" and "-Inf" for the special values).
void AppendPlainFloat(double v, std::string& out);

// A decoded observation that owns its name.
struct DecodedObservation {
  uint64_t host = 0;
  Ts timestamp = 0;
  std::string name;
  double value = 0;
  uint8_t type = 0;
};

// The length a stream buffer announces in its first two bytes; 0 while fewer than two
// bytes are at hand.
size_t BinbufFrameLength(std::span<const uint8_t> data);

// Decodes one complete binary buffer.
Result<std::vector<DecodedObservation>> DecodeBinbuf(std::span<const uint8_t> buf);

// Parses one text line (without its line feed). A "t" value is turned back into
// nanoseconds; the time stamp is left 0 (the text format carries none).
Result<DecodedObservation> ParseTextLine(std::string_view line);

}  // namespace nv::telemetry
