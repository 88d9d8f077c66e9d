// Decoding of query-log lines: splitting at tabs, the action tables of the two server kinds,
// the decoders of executed statements with their field rules, and the field conversions.
// A LineDecoder owns its scratch space and its event and is reused for every line, so
// decoding allocates nothing in the steady state. Not thread-safe: one decoder per parser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "vitess/querylog/event.h"

namespace nv::vitess::querylog {

// trimQuotesAndSpaces: spaces and tabs removed at both ends; a text that starts with `quote`
// loses it and, when it ends with `quote`, that one too, and is trimmed again. A line feed is
// not trimmed and escapes are not undone.
std::string_view TrimQuotesAndSpaces(std::string_view field, char quote);

// White space (ASCII and the Unicode white-space characters in UTF-8) removed at both ends.
std::string_view TrimSpace(std::string_view s);

// Decimal seconds as nanoseconds ("0.001234" is 1234000), cut to a whole number. None when the
// text is not a floating-point number or the value does not fit (NaN, infinite, beyond
// about 292 years either way).
std::optional<Duration> ParseSeconds(std::string_view text);

// A decimal unsigned integer of at most 32 bits.
std::optional<uint64_t> ParseRowsAffected(std::string_view text);

// End times "YYYY-MM-DD H:MM:SS" with an optional fraction ".ddd...", in the local time zone.
// The zone's offset for the current hour is cached (two hours at a time) and the minutes and
// seconds are added; an hour in which the offset changes is converted second by second. A
// wall time that occurs twice when the clock is set back is the earlier instant; one skipped
// when it is set forward is read with the offset after the change. Times the clock type
// cannot hold are refused.
class LocalTimeParser {
 public:
  std::optional<Time> Parse(std::string_view text);

 private:
  struct Hour {
    int64_t key = -1;
    int64_t offset = 0;    // local wall-clock seconds minus Unix seconds
    bool uniform = false;  // the offset is the same throughout the hour
  };
  std::array<Hour, 2> hours_{};
  size_t next_ = 0;
};

// The decoders the action tables name.
enum class Decoder { kNone, kVtgate, kVttablet };

// The action table of the server kind: whether the action is known, and its decoder.
std::optional<Decoder> LookupAction(bool tablet, std::string_view action);

class LineDecoder {
 public:
  explicit LineDecoder(bool tablet) : tablet_(tablet) {}

  // Decodes one line (with its line feed). Returns the event of an executed statement, owned
  // by the decoder and valid until the next call; null for every other line, after logging
  // what the line is ("ignoring unknown action", "unable to decode action" and the
  // decoders' own messages). Silent for known actions without a decoder.
  const QuerylogEvent* Decode(std::string_view line);

 private:
  bool DecodeExecute(Decoder which);

  static constexpr size_t kMaxFields = 24;  // fields kept; later ones are only counted
  const bool tablet_;
  std::string_view line_;
  std::array<std::string_view, kMaxFields> fields_{};
  size_t nfields_ = 0;
  SampleDigester sample_digester_;
  LocalTimeParser times_;
  QuerylogEvent event_;
};

}  // namespace nv::vitess::querylog
