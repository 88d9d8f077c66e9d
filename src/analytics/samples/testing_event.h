// Test helpers: a query event with public fields (for the sample-capture tests and benchmark),
// a counter of exact log lines and a scoped time zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "analytics/query_event.h"
#include "log/testing_log.h"

namespace nv::analytics::samples::testing {

// The accessors return views into the public fields, so a view or tag span taken from an event
// goes stale once the field is reassigned or the event is destroyed. Row counts, lock time and the
// index and slow flags have no field behind them and stay at zero or false.
struct FakeEvent final : QueryEvent {
  std::string action = "query";
  std::string application_name;
  std::string connection_id;
  std::string database = "db";
  std::string digest;
  bool digest_truncated = false;
  // Positive, so FamilyStatistics::Add counts the default event as an execution; with a zero
  // duration it would count only if it had an action starting with 'c'.
  Duration duration = std::chrono::milliseconds(2);
  std::string error;
  bool blacklisted = false;
  bool cursor_op = false;
  std::string origin = "10.0.0.1";
  uint64_t id = 1;
  std::vector<Tag> tags;
  std::string text = "select 1";
  std::string text_empty_reason;
  // Independent of text: clearing text does not make TextIsEmpty() true, so a test of the empty
  // case sets this flag as well.
  bool text_is_empty = false;
  Time timestamp{};
  std::string user = "app";
  std::string verb = "select";
  uint32_t warnings = 0;
  std::string plan;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return application_name; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connection_id; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor_op; }
  Duration LockTime() const override { return Duration::zero(); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_is_empty; }
  Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  std::string_view Plan() const override { return plan; }
};

// Sets the TZ environment variable for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The old value is copied before setenv runs, because setenv may overwrite or release the
    // storage that getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again; without it, localtime_r may go on using the
    // previous zone.
    tzset();
  }
  // The environment belongs to the whole process, so nested scopes must end in reverse order, and
  // no other thread should be using the environment or local time meanwhile.
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ means the system's default zone while an empty one means UTC, so the two cases
      // are restored differently.
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Number of captured lines at `level` ("DEBUG", "WARN", ...) whose message is exactly `message`.
inline int CountLines(const log::CapturedLog& log, std::string_view level,
                      std::string_view message) {
  int n = 0;
  for (const std::string& line : log.Lines()) {
    std::string_view l = line;
    if (l.find("[" + std::string(level) + "] ") == std::string_view::npos) continue;
    if (!l.ends_with("\n")) continue;
    l.remove_suffix(1);
    // The space before the message keeps the tail of a longer word from matching: "open" does not
    // match a line ending in "reopen". The strict size test comes first so that the index cannot
    // wrap below zero when the line is no longer than the message.
    if (l.ends_with(message) && l.size() > message.size() &&
        l[l.size() - message.size() - 1] == ' ')
      n++;
  }
  return n;
}

}  // namespace nv::analytics::samples::testing
