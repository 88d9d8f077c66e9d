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

// The line layouts of the server releases, told apart by the number of tab-separated fields
// and whether the line ends in a tab (its last field is empty but for the line feed). The
// values the decoders read keep their places on a vtgate; a vttablet from v11 on logs the
// transaction id before the response size, so its error is field 19 instead of 18.
enum class Layout : uint8_t {
  kUnknown,
  kGateV3,     // v3-v6: 18 fields, ends in a tab
  kGateV7,     // v7-v14: keyspace, table, tablet type; 21 fields, ends in a tab
  kGateV15,    // v15: session, cached plan, tables used, active keyspace; 24 fields, no tab
  kGateV16,    // v16-v20: keyspace and table dropped; 22 fields, no tab
  kGateV21,    // v21-v22: mirror times and error; 25 fields, no tab
  kGateV23,    // v23: emit reason; 26 fields, no tab
  kTabletV3,   // v3-v10: 20 fields, ends in a tab
  kTabletV11,  // v11-v22: transaction id; 21 fields, ends in a tab
  kTabletV23,  // v23: emit reason; 22 fields, ends in a tab
};

// The layout of a line of the server kind with `nfields` fields whose last one is `last`.
Layout RecogniseLayout(bool tablet, size_t nfields, std::string_view last);

// The releases a layout stands for ("vtgate v7-v14"); "unknown" for kUnknown.
std::string_view LayoutName(Layout layout);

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
  //
  // Each executed statement is read by the layout of its line. A line of no known layout
  // (but long enough) is read by the positions of the oldest layouts, after one warning per
  // layout: "unknown query-log layout (<kind>, <n> fields, <end>): read with the v4-v10 field
  // positions; reported once per layout", <end> being "ends in a tab" or "no trailing tab".
  // Bind variables that cannot be read leave the sample with its placeholders; the first
  // time for each reason the warning "bind variables not readable (<reason>): <field, cut at
  // 120 bytes>; sample text left with its placeholders", afterwards the same at DEBUG.
  const QuerylogEvent* Decode(std::string_view line);

  // The layout of the last line decoded (kUnknown for lines that were not read).
  Layout last_layout() const { return layout_; }

 private:
  bool DecodeExecute(Decoder which);
  void ReportUnknownLayout();
  void ReportBindFault(std::string_view fault, std::string_view field);

  static constexpr size_t kMaxFields = 24;   // fields kept; later ones are only counted
  static constexpr size_t kLayoutKeys = 65;  // field counts 0-63, and 64 or more
  const bool tablet_;
  std::string_view line_;
  std::array<std::string_view, kMaxFields> fields_{};
  std::string_view last_field_;
  size_t nfields_ = 0;
  Layout layout_ = Layout::kUnknown;
  // Unknown layouts already reported: by field count, with and without the trailing tab.
  std::array<std::array<bool, kLayoutKeys>, 2> unknown_reported_{};
  // Bind-variable faults already reported (the reasons are static texts).
  std::array<std::string_view, 8> faults_reported_{};
  SampleDigester sample_digester_;
  LocalTimeParser times_;
  QuerylogEvent event_;
};

}  // namespace nv::vitess::querylog
