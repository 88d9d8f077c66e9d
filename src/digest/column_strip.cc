/*
 * Follows the words of a statement as its digest is written, remembers where a column list begins
 * and ends, and edits the digest in place at the end. Begin must come first, then OnWord for the
 * words in order, then Finish, which also clears the state. In the position fields a negative
 * value means not reached yet, 0 means given up for this statement, and a positive value is a
 * digest offset.
 */
#include "digest/column_strip.h"

#include <re2/re2.h>

#include <cstring>

namespace nv::digest {

namespace {

// Shortest column list worth replacing, in digest bytes between the two keywords.
constexpr ptrdiff_t kMinListBytes = 12;

// A null expression means that the mode is off, and counts as no match.
bool Matches(const re2::RE2* re, const char* digest, size_t length) {
  return re != nullptr && re2::RE2::PartialMatch(re2::StringPiece(digest, length), *re);
}

// Replaces digest[from, to) by the between-keywords marker; returns the new length.
size_t ReplaceBetween(char* digest, size_t length, size_t from, size_t to) {
  // The marker is 11 bytes and OnWord accepts only gaps of at least 12, so writing it first cannot
  // overwrite the tail at `to` that is moved next.
  std::memcpy(digest + from, kColumnsBetween.data(), kColumnsBetween.size());
  std::memmove(digest + from + kColumnsBetween.size(), digest + to, length - to);
  return length - (to - from) + kColumnsBetween.size();
}

}  // namespace

void ColumnStripper::Begin(const StripExpressions& expressions) {
  *this = ColumnStripper();
  expressions_ = expressions;
  select_on_ = expressions.select != nullptr;
  update_on_ = expressions.update != nullptr;
  insert_on_ = expressions.insert != nullptr;
}

// The first word picks the mode: a verb switches the other modes off, and an unrelated word
// switches off the modes that don't expect it. Only "explain" lets the SELECT mode wait for a
// later "select". Offsets refer to the digest, so list lengths are measured after literals have
// become "?".
bool ColumnStripper::OnWord(std::string_view word, ptrdiff_t start, ptrdiff_t end, int depth) {
  if (select_on_ && from_pos_ < 0 && select_pos_ != 0) {
    if (select_pos_ < 0) {
      if (word == "select") {
        select_pos_ = end;
        select_depth_ = depth;
        kind_ = Kind::kSelect;
        insert_on_ = update_on_ = false;
      } else if (word == "explain") {
        insert_on_ = update_on_ = false;
        explain_seen_ = true;
      } else if (!explain_seen_) {
        select_on_ = false;
      }
    } else if (word == "from" && depth == select_depth_) {
      // The gap includes the spaces around the list: " a, b, c, d " is 12 bytes and qualifies, "
      // a, b, c " is 9 and does not.
      if (start - select_pos_ < kMinListBytes) {
        select_pos_ = 0;
      } else {
        from_pos_ = start;
      }
    }
  }
  if (update_on_ && where_pos_ < 0 && update_pos_ != 0) {
    if (update_pos_ < 0) {
      if (word == "update") {
        update_pos_ = end;
        kind_ = Kind::kUpdate;
        insert_on_ = select_on_ = false;
      } else {
        update_on_ = false;
      }
    } else if (set_depth_ < 0) {
      if (word == "set" && depth == 0) {
        // The start moves from the end of "update" to the end of "set", so the table name stays in
        // the digest.
        update_pos_ = end;
        set_depth_ = depth;
      }
    } else if (word == "where" && depth == set_depth_) {
      if (start - update_pos_ < kMinListBytes) {
        update_pos_ = 0;
      } else {
        where_pos_ = start;
      }
    }
  }
  if (insert_on_) {
    if (insert_pos_ < 0) {
      if (word == "insert" || word == "replace") {
        insert_pos_ = end;
        select_on_ = update_on_ = false;
      } else {
        insert_on_ = false;
      }
    } else if (word == "set") {
      return true;
    }
  }
  return false;
}

// A list closed by its keyword is replaced between the two offsets. Otherwise everything after the
// start offset is cut, unless a nested call ended at its parenthesis, where the list is left
// alone.
size_t ColumnStripper::Finish(char* digest, size_t length, size_t room_limit, bool ended_at_paren) {
  size_t result = length;
  if (select_pos_ > 0 && from_pos_ > select_pos_ && Matches(expressions_.select, digest, length)) {
    result = ReplaceBetween(digest, length, select_pos_, from_pos_);
  } else if (update_pos_ > 0 && where_pos_ > update_pos_ &&
             Matches(expressions_.update, digest, length)) {
    result = ReplaceBetween(digest, length, update_pos_, where_pos_);
  } else if (!ended_at_paren && kind_ != Kind::kNone) {
    ptrdiff_t pos = kind_ == Kind::kSelect ? select_pos_ : update_pos_;
    const re2::RE2* re = kind_ == Kind::kSelect ? expressions_.select : expressions_.update;
    if (pos > 0 && static_cast<size_t>(pos) <= length && Matches(re, digest, length)) {
      result = static_cast<size_t>(pos);
      // The list is cut even when the marker does not fit in room_limit; only the marker is then
      // left out.
      if (room_limit >= result + kColumnsRest.size()) {
        std::memcpy(digest + result, kColumnsRest.data(), kColumnsRest.size());
        result += kColumnsRest.size();
      }
    }
  }
  // Clears all offsets, so that none of them is applied to the digest of a later statement.
  Begin(StripExpressions{});
  return result;
}

}  // namespace nv::digest
