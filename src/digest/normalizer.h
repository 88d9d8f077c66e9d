// Internal to the digester: the scratch buffers of a Digester, the state of one statement
// (Pass) and the normaliser that rewrites the buffer in place. Split over normalizer.cc (the
// main loop, words, statements) and normalizer_groups.cc (parentheses, lists, quoted names).
// Not thread-safe: one Normalizer per digest call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/char_class.h"
#include "digest/column_strip.h"
#include "digest/digester.h"
#include "digest/settings.h"
#include "digest/tags.h"

namespace re2 {
class RE2;
}

namespace nv::digest {

namespace internal {

// Subqueries nested deeper than this are digested as plain words, which bounds the
// recursion (and so the stack) on hostile input.
inline constexpr int kMaxNesting = 200;
// Pairs of (group end, "(") examined per closed group when collapsing repeated groups; this
// bounds the work per ")" so that deeply nested or very long statements stay linear.
inline constexpr int kMaxGroupPairs = 64;
// Bytes read past the scan limit by a word or literal that starts before it.
inline constexpr size_t kSlack = 63;
// Spare bytes after the text in the buffer, for a marker written past a short text's end.
inline constexpr size_t kMarkerSlack = 16;

// How a byte continues a word: one table lookup per byte in the word loop.
inline constexpr uint8_t kWordEnd = 0, kWordDigit = 1, kWordCopy = 2, kWordUpper = 3;
inline constexpr std::array<uint8_t, 256> kWordByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (kDigitSet[c]) t[c] = kWordDigit;
    if (kLowerSet[c] || c == '_' || c == '$') t[c] = kWordCopy;
    if (kUpperSet[c]) t[c] = kWordUpper;
  }
  return t;
}();

enum class End { kNone, kText, kSemicolon, kParen, kStopAtOnce, kStopReading };

struct CallResult {
  size_t digest_end = 0;
  size_t end_offset = 0;
  bool closed_by_paren = false;
  bool stop = false;
  bool truncated = false;
  std::string_view verb;
};

struct SegmentRecord {
  size_t wbase;
  bool truncated;
  bool stopped;  // ended at once by INSERT stripping at "("
};

inline bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ToLower(a[i]) != lower[i]) return false;
  return true;
}

}  // namespace internal

struct Digester::Scratch {
  // The working copy of the text, rewritten in place. It is filled lazily: a statement cut
  // at the length limit never pays for copying the bytes it will not read.
  std::unique_ptr<char[]> buf;
  size_t capacity = 0;
  std::string_view source;
  size_t copied = 0;
  std::vector<Tag> tags;
  std::string comments;
  std::vector<size_t> parens;
  std::vector<size_t> group_ends;
  std::vector<internal::SegmentRecord> segments;
  std::vector<size_t> stopword_hits;
  std::string insert_subject;
  std::string separators;
  std::string splits;

  // Makes the first n bytes of the source (at most all of it) available in buf, with every
  // byte above 126 turned into a space so that the normaliser only ever sees ASCII.
  void CopyUpTo(size_t n) {
    if (n > source.size()) n = source.size();
    if (n <= copied) return;
    // Locals and restrict let the compiler vectorise the loop.
    char* __restrict out = buf.get();
    const unsigned char* __restrict in = reinterpret_cast<const unsigned char*>(source.data());
    for (size_t i = copied, end = n; i < end; i++) {
      const unsigned char c = in[i];
      out[i] = static_cast<char>(c > 126 ? ' ' : c);
    }
    copied = n;
  }
};

namespace internal {

// The state of one statement: a top-level call, a nested subquery call or the text after a
// ";". Read positions (r) and write positions (w) are absolute offsets in the buffer; the
// statement's own text starts at rbase and its digest at wbase.
struct Pass {
  size_t rbase, wbase;
  size_t r, w;
  size_t text_end;
  size_t limit;           // scan limit, relative to the statement's start
  size_t scan_r, work_r;  // scan limit and working length in read positions
  size_t scan_w, work_w;  // the same in write positions
  bool truncated;
  bool nested;  // a subquery call that ends at its closing ")"
  int nesting;
  int depth = 0;
  bool version = false;  // inside /*!NNNNN ... */
  size_t parens_base, ends_base;
  ColumnStripper strip;
};

class Normalizer {
 public:
  Normalizer(Digester::Scratch& s, uint32_t flags)
      : s_(s),
        b_(s.buf.get()),
        mysql_(flags & kFlagMySQL),
        hex_mode_(!(flags & kFlagKeepHexInNames)),
        no_limit_(flags & kFlagNoLengthLimit),
        max_length_(static_cast<size_t>(MaxDigestLength())),
        strip_(ColumnStripExpressions()),
        protect_(ProtectExpression()),
        protect_all_(ProtectAll()) {
    sink_.separators = s.separators;
    sink_.splits = s.splits;
    sink_.tags = &s.tags;
    sink_.collector = (flags & kFlagCollectComments) ? &s.comments : nullptr;
  }

  CallResult Call(size_t start, size_t text_end, bool nested, int nesting);

 private:
  std::string_view View(size_t from, size_t to) const {
    return std::string_view(b_ + from, to > from ? to - from : 0);
  }

  void BeginPass(Pass& p, size_t rstart, size_t wstart, size_t text_end, bool nested, int nesting);
  // The statement loop: reads from p.r to the end of the text (or a ";", or the ")" that
  // closes a nested call) and writes the digest at p.w.
  End Run(Pass& p);
  // The steps of Run, each for the byte c at p.r (next is the byte after it, or 0). Delimited
  // takes comments, quoted literals, back-quoted names and ";"; it returns nothing when c opens
  // none of them, kNone when it consumed one, else the end of the pass. The steps taken for
  // most bytes are inlined into the loop.
  [[gnu::always_inline]] inline std::optional<End> Delimited(Pass& p, char c, char next);
  std::optional<End> Comment(Pass& p, char c, char next);
  bool QuotedLiteral(Pass& p, char c, char next);  // writes "?" for it
  End Semicolon(Pass& p);
  [[gnu::always_inline]] inline bool Number(Pass& p, char c);  // false: no number starts here
  void Dot(Pass& p);  // the dot between names, without spaces around it
  [[gnu::always_inline]] inline End Operator(Pass& p, char c, char next);
  End Word(Pass& p);
  End OpenParen(Pass& p);
  End InList(Pass& p);
  void RowList(Pass& p);
  void ObjectName(Pass& p);
  void NumericRun(size_t* r, size_t* w, size_t floor, size_t end, char* prev);
  void CloseGroup(Pass& p);
  bool InsertTest(const Pass& p);
  // Runs a nested subquery call at read position p.r (which holds "select") and copies its
  // digest to p.w. Returns kStopReading when the nested call stopped.
  // plain_group: the "(" before it opened a plain group, which its ")" closes.
  End Subquery(Pass& p, size_t select_at, bool plain_group);
  size_t StopwordCut(size_t start, size_t end, size_t next_start);
  void LineComment(Pass& p);

  Digester::Scratch& s_;
  char* b_;
  const bool mysql_;
  const bool hex_mode_;
  const bool no_limit_;
  const size_t max_length_;
  const StripExpressions strip_;
  const re2::RE2* protect_;
  const bool protect_all_;
  CommentSink sink_;
};

}  // namespace internal
}  // namespace nv::digest
