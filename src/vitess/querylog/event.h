// The query event of one executed statement read from the query log, and the building of its
// sample text and digest from the logged statement and its bind variables. Not thread-safe:
// each parser owns one SampleDigester and one event, reused for every line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/query_event.h"
#include "core/clock.h"
#include "digest/digester.h"

namespace nv::vitess::querylog {

using digest::Tag;

// One statement from the query log. The parser fills one instance per line; its strings keep
// their capacity between lines, so refilling it allocates nothing once they have grown.
class QuerylogEvent final : public analytics::QueryEvent {
 public:
  uint64_t id = 0;
  std::string origin;
  std::string user;
  std::string verb;
  std::string text;
  std::string digest;
  std::string_view error_code;  // "", "VT_UNSUPPORTED" or "VT_UNKNOWN" (static texts)
  uint64_t rows_affected = 0;
  Duration duration{0};
  Time timestamp{};
  bool digest_trunc = false;

  // Replaces the comment tags, reusing the strings of earlier ones.
  void SetTags(std::span<const Tag> tags);

  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return rows_affected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_trunc; }
  Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return error_code; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  Duration LockTime() const override { return Duration(0); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration > Duration(999'999'999); }
  std::span<const Tag> Tags() const override { return {tags_.data(), ntags_}; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return text.empty(); }
  Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }

 private:
  std::vector<Tag> tags_;  // the first ntags_ are current
  size_t ntags_ = 0;
};

// What BuildSampleAndDigest gives. Views point into the SampleDigester (or the statement) and
// stay valid until its next call.
struct SampleAndDigest {
  std::string_view sample;  // the statement with its placeholders filled in, when complete
  std::string_view digest;
  std::string_view verb;
  std::span<const Tag> tags;
  bool complete = true;  // false: the sample is the statement as logged
  // Why the bind variables could not be read (a static text), or empty: they were read, or
  // they were not needed (no placeholder), or the server withheld them ("[REDACTED]").
  std::string_view bind_fault;
};

// buildSampleAndDigest with reusable scratch space and its own digester.
class SampleDigester {
 public:
  // Placeholders ":vtg<digits>" become "?" for the digest (other ":vtg" stay as they are);
  // the sample text takes each placeholder's value from the bind variables, in any of the
  // forms the servers print (a later entry with the same number wins):
  //   "map[vtg1:a:b:value  vtg2:... ]"  entries two spaces apart and " ]" at the end: the
  //       value is everything after an entry's third colon;
  //   "map[vtg1:type:INT64 value:\"5\" vtg2:...]"  protobuf text, entries and fields one
  //       (sometimes two) spaces apart: the value is the quoted text of "value:";
  //   {"vtg1": {"type": "INT64", "value": 5}, ...}  JSON: the "value" member, a number
  //       given in double quotes ("5") as the other forms print it, a string as it stands.
  // Without placeholders the sample is the statement. With bind variables of another form
  // (bind_fault says why), withheld ("[REDACTED]"), or a placeholder without a value, the
  // sample is the statement as logged and not complete.
  SampleAndDigest Build(std::string_view statement, std::string_view bind_variables);

 private:
  struct Entry {
    std::string_view number;
    std::string_view value;
    size_t order;
    bool quote;  // the value is given in double quotes
  };
  // The entries of each form; false (with the reason) when the text is not of that form.
  bool ParseSpaced(std::string_view inner, std::string_view* fault);
  bool ParseProtoText(std::string_view inner, std::string_view* fault);
  bool ParseJson(std::string_view text, std::string_view* fault);
  void AddEntry(std::string_view name, std::string_view value, bool quote);
  // The value of placeholder `number`, or null.
  const Entry* Lookup(std::string_view number);

  digest::Digester digester_;
  std::string input_;
  std::string sample_;
  std::vector<std::string_view> pieces_;   // text around the placeholders
  std::vector<std::string_view> numbers_;  // placeholder numbers, in order
  std::vector<Entry> entries_;
  bool entries_sorted_ = false;
};

}  // namespace nv::vitess::querylog
