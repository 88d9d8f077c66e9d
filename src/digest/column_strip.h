// Column stripping: per-statement state that replaces the column list of a SELECT, UPDATE or
// INSERT digest by a fixed marker when the verb's expression matches, so that statements
// differing only in their columns share one family. One instance per statement being
// digested; not thread-safe (the expressions it reads are set at start-up).
#pragma once

#include <cstddef>
#include <string_view>

#include "digest/settings.h"

namespace nv::digest {

inline constexpr std::string_view kColumnsBetween = " <columns> ";
inline constexpr std::string_view kColumnsRest = " <columns>";
inline constexpr std::string_view kColumnsInsert = "...)";

class ColumnStripper {
 public:
  // Starts a statement: each mode is on when its expression is set.
  void Begin(const StripExpressions& expressions);

  // True while any mode may still act; the normaliser skips the other calls otherwise.
  bool active() const { return select_on_ || update_on_ || insert_on_; }

  // Feeds one word written at digest offsets [start, end) at the given parenthesis depth.
  // Returns true when the word is an INSERT's "set" and the INSERT test must run.
  bool OnWord(std::string_view word, ptrdiff_t start, ptrdiff_t end, int depth);

  // True when a "(" must run the INSERT test.
  bool InsertTestAtParen() const { return insert_on_ && insert_pos_ >= 0; }
  // The INSERT test at "set" failed: INSERT mode is off for the statement.
  void InsertTestFailed() { insert_on_ = false; }
  const re2::RE2* insert_expression() const { return expressions_.insert; }

  // Ends the statement whose digest is digest[0, length): replaces a column list when the
  // rules allow and returns the new length. room_limit bounds the rest-of-statement marker;
  // ended_at_paren tells that a nested call ended at its closing parenthesis.
  size_t Finish(char* digest, size_t length, size_t room_limit, bool ended_at_paren);

 private:
  enum class Kind { kNone, kSelect, kUpdate };

  StripExpressions expressions_;
  bool select_on_ = false, update_on_ = false, insert_on_ = false, explain_seen_ = false;
  Kind kind_ = Kind::kNone;
  ptrdiff_t select_pos_ = -1, from_pos_ = -1;
  int select_depth_ = 0;
  ptrdiff_t update_pos_ = -1, where_pos_ = -1;
  int set_depth_ = -1;
  ptrdiff_t insert_pos_ = -1;
};

}  // namespace nv::digest
