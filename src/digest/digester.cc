#include "digest/digester.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "digest/char_class.h"
#include "digest/column_strip.h"
#include "digest/scanner.h"
#include "digest/verb.h"

namespace nv::digest {

namespace {

// Subqueries nested deeper than this are digested as plain words, which bounds the
// recursion (and so the stack) on hostile input.
constexpr int kMaxNesting = 200;
// Pairs of (group end, "(") examined per closed group when collapsing repeated groups; this
// bounds the work per ")" so that deeply nested or very long statements stay linear.
constexpr int kMaxGroupPairs = 64;
// Bytes read past the scan limit by a word or literal that starts before it.
constexpr size_t kSlack = 63;
// Spare bytes after the text in the buffer, for a marker written past a short text's end.
constexpr size_t kMarkerSlack = 16;

// How a byte continues a word: one table lookup per byte in the word loop.
constexpr uint8_t kWordEnd = 0, kWordDigit = 1, kWordCopy = 2, kWordUpper = 3;
constexpr std::array<uint8_t, 256> kWordByte = [] {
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

bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ToLower(a[i]) != lower[i]) return false;
  return true;
}

}  // namespace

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
  std::vector<SegmentRecord> segments;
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

namespace {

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
  End Run(Pass& p);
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

void Normalizer::BeginPass(Pass& p, size_t rstart, size_t wstart, size_t text_end, bool nested,
                           int nesting) {
  const size_t len = text_end - rstart;
  size_t work = len;
  p.limit = len;
  p.truncated = false;
  if (len > max_length_ && !no_limit_) {
    p.limit = max_length_;
    work = std::min(len, max_length_ + kSlack);
    p.truncated = true;
  }
  s_.CopyUpTo(rstart + work);
  p.rbase = p.r = rstart;
  p.wbase = p.w = wstart;
  p.text_end = text_end;
  p.scan_r = rstart + p.limit;
  p.work_r = rstart + work;
  p.scan_w = wstart + p.limit;
  p.work_w = wstart + work;
  p.nested = nested;
  p.nesting = nesting;
  p.depth = 0;
  p.version = false;
  p.parens_base = s_.parens.size();
  p.ends_base = s_.group_ends.size();
  p.strip.Begin(strip_);
}

CallResult Normalizer::Call(size_t start, size_t text_end, bool nested, int nesting) {
  const size_t segments_base = s_.segments.size();
  size_t rstart = start, wstart = start;
  bool first = true;
  Pass p;
  End end;
  for (;;) {
    BeginPass(p, rstart, wstart, text_end, nested && first, nesting);
    end = Run(p);
    s_.parens.resize(p.parens_base);
    s_.group_ends.resize(p.ends_base);
    if (end == End::kSemicolon) {
      s_.segments.push_back({p.wbase, p.truncated, false});
      rstart = p.r;
      wstart = p.w;
      first = false;
      continue;
    }
    if (end == End::kStopAtOnce) {
      s_.segments.push_back({p.wbase, false, true});
      break;
    }
    if (strip_.any()) {
      // The rest-of-statement marker may use the room up to the length limit, not only up
      // to the end of a short text; the buffer keeps kMarkerSlack bytes for it.
      const size_t room = no_limit_ ? SIZE_MAX : std::max(p.limit, max_length_);
      p.w = p.wbase + p.strip.Finish(b_ + p.wbase, p.w - p.wbase, room, end == End::kParen);
    }
    s_.segments.push_back({p.wbase, p.truncated, false});
    break;
  }

  CallResult res;
  res.end_offset = p.r;
  res.closed_by_paren = end == End::kParen;
  res.stop = end == End::kStopAtOnce || end == End::kStopReading;

  // Each statement after a ";" was a top-level call of its own whose digest the previous one
  // appended: finish them innermost first (trailing spaces and ";", then stopwords).
  const std::vector<std::string>& stopwords = Stopwords();
  s_.stopword_hits.assign(stopwords.size(), std::string_view::npos);
  size_t e = p.w;
  size_t next_start = e;
  for (size_t k = s_.segments.size(); k-- > segments_base;) {
    const SegmentRecord seg = s_.segments[k];
    res.truncated |= seg.truncated;
    if (!seg.stopped) {
      while (e > seg.wbase && (b_[e - 1] == ' ' || b_[e - 1] == ';')) e--;
    }
    const bool top = k > segments_base || !nested;
    if (k == segments_base && !nested) res.verb = GetVerb(View(seg.wbase, e));
    if (top && !seg.stopped && !stopwords.empty()) e = StopwordCut(seg.wbase, e, next_start);
    next_start = seg.wbase;
  }
  s_.segments.resize(segments_base);
  res.digest_end = e;
  return res;
}

size_t Normalizer::StopwordCut(size_t start, size_t end, size_t next_start) {
  const std::vector<std::string>& stopwords = Stopwords();
  size_t cut = end;
  for (size_t i = 0; i < stopwords.size(); i++) {
    const std::string& word = stopwords[i];
    // Occurrences that start in this statement's own bytes; later ones were found before.
    size_t window_end = std::min(end, next_start + word.size() - 1);
    size_t found = View(start, window_end).find(word);
    if (found != std::string_view::npos) {
      found += start;
    } else {
      size_t later = s_.stopword_hits[i];
      found = (later != std::string_view::npos && later + word.size() <= end)
                  ? later
                  : std::string_view::npos;
    }
    s_.stopword_hits[i] = found;
    if (found != std::string_view::npos && found < cut) cut = found + word.size();
  }
  return cut;
}

void Normalizer::LineComment(Pass& p) {
  const void* nl = std::memchr(b_ + p.r, '\n', p.work_r - p.r);
  p.r = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b_) : p.work_r;
  p.r += SkipWhitespace(View(p.r, p.work_r));
}

End Normalizer::Run(Pass& p) {
  char* const b = b_;
  p.r += SkipWhitespace(View(p.r, p.work_r));
  while (p.r < p.scan_r) {
    const char c = b[p.r];
    if (In(kSpaceSet, c)) {
      if (p.w > p.wbase && b[p.w - 1] != ' ') b[p.w++] = ' ';
      p.r += SkipWhitespace(View(p.r, p.work_r));
      continue;
    }
    const char next = p.r + 1 < p.work_r ? b[p.r + 1] : 0;
    switch (c) {
      case '/':
        if (next == '*') {
          if (p.r + 2 >= p.scan_r) return End::kText;
          if (mysql_ && p.work_r - p.r >= 12 && b[p.r + 2] == '!' && In(kSpaceSet, b[p.r + 8]) &&
              SkipDigitLiteral(View(p.r + 3, p.r + 8)) == 5 &&
              std::memcmp(b + p.r + 3, "10000", 5) >= 0 &&
              std::memcmp(b + p.r + 3, "89999", 5) <= 0) {
            std::memcpy(b + p.w, "/*!", 3);
            p.w += 3;
            p.r += 3;
            p.version = true;
            continue;
          }
          CommentSkip skip = SkipDashStarComment(View(p.r, p.work_r), sink_);
          p.r += skip.consumed;
          if (skip.whitespace && p.w > p.wbase && b[p.w - 1] != ' ') b[p.w++] = ' ';
          continue;
        }
        break;
      case '*':
        if (next == '/') {
          b[p.w++] = '*';
          b[p.w++] = '/';
          p.r += 2;
          p.version = false;
          continue;
        }
        break;
      case '-':
        if (next == '-') {
          if (p.r + 2 >= p.scan_r) return End::kText;
          if (In(kSpaceSet, b[p.r + 2])) {
            LineComment(p);
            continue;
          }
        }
        break;
      case '#':
        if (mysql_) {
          LineComment(p);
          continue;
        }
        break;
      case 'B':
      case 'b':
      case 'X':
      case 'x':
        if (next == '\'') {
          p.r += 1 + SkipStringliteral(View(p.r + 1, p.work_r), '\'', 0, false);
          b[p.w++] = '?';
          continue;
        }
        break;
      case '\'':
        p.r += SkipStringliteral(View(p.r, p.work_r), '\'', mysql_ ? '"' : 0, false);
        b[p.w++] = '?';
        continue;
      case '"':
        if (mysql_) {
          p.r += SkipStringliteral(View(p.r, p.work_r), '"', '\'', false);
          b[p.w++] = '?';
          continue;
        }
        break;
      case 'N':
      case 'n':
        if (mysql_ && next == '\'' && p.r + 1 < p.scan_r) {
          p.r += 1 + SkipStringliteral(View(p.r + 1, p.work_r), '\'', '"', false);
          b[p.w++] = '?';
          continue;
        }
        break;
      case '_':
        if (mysql_) {
          size_t i = p.r + 1;
          size_t n = SkipAlphanumeric(View(i, p.work_r));
          if (n > 0) {
            i += n;
            i += SkipWhitespace(View(i, p.work_r));
            if (i < p.work_r && (b[i] == '\'' || b[i] == '"')) {
              const char q = b[i];
              p.r = i + SkipStringliteral(View(i, p.work_r), q, q == '\'' ? '"' : '\'', false);
              b[p.w++] = '?';
              continue;
            }
          }
        }
        break;
      case '`':
        if (mysql_) {
          ObjectName(p);
          continue;
        }
        break;
      case ';': {
        if (strip_.any()) {
          p.w = p.wbase + p.strip.Finish(b + p.wbase, p.w - p.wbase, p.r - p.rbase, false);
        }
        b[p.w++] = ';';
        p.r++;
        s_.CopyUpTo(p.r + 1);
        if (p.r + 1 < p.text_end && In(kSpaceSet, b[p.r])) {
          // The space stands for that whitespace byte, which is consumed with it, so the
          // digest never overtakes the text still to be read.
          b[p.w++] = ' ';
          p.r++;
        }
        return End::kSemicolon;
      }
      default:
        break;
    }
    if (In(kDigitSet, c) || c == '.' || c == '+' || c == '-') {
      size_t n = SkipNumberLiteral(View(p.r, p.work_r), View(p.wbase, p.w));
      if (n > 0) {
        if (In(kSignSet, c) && p.w > p.wbase) {
          const char back = b[p.w - 1];
          if (back == '?' || back == '_' || In(kLowerSet, back) ||
              (back == ' ' && p.w - p.wbase >= 2 && b[p.w - 2] == '?')) {
            b[p.w++] = c;
          }
        }
        if (p.w - p.wbase < p.limit) b[p.w++] = '?';
        p.r += n;
        continue;
      }
    }
    if (In(kAlphanumericSet, c)) {
      End e = Word(p);
      if (e != End::kNone) return e;
      continue;
    }
    if (c == '.' && !p.version) {
      if (p.w > p.wbase && b[p.w - 1] == ' ') {
        b[p.w - 1] = '.';
      } else {
        b[p.w++] = '.';
      }
      p.r++;
      p.r += SkipWhitespace(View(p.r, p.work_r));
      continue;
    }
    if (c == ')') {
      if (p.w > p.wbase && b[p.w - 1] == ' ') p.w--;
      if (p.nested && p.depth == 0) return End::kParen;
      b[p.w++] = ')';
      p.r++;
      p.depth--;
      CloseGroup(p);
      continue;
    }
    b[p.w++] = c;
    p.r++;
    if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && next == '=')) {
      if (p.w - p.wbase >= 2 && b[p.w - 2] == ' ') {
        b[p.w - 2] = c;
        p.w--;
      }
      p.r += SkipWhitespace(View(p.r, p.work_r));
    } else if (c == '(') {
      End e = OpenParen(p);
      if (e != End::kNone) return e;
    }
  }
  return End::kText;
}

// A numeric (decimal mode) or hexadecimal (hex mode) run inside a name becomes one "?";
// in hex mode, hex digits or "?" written just before it (not below floor) merge into it.
void Normalizer::NumericRun(size_t* r, size_t* w, size_t floor, size_t end, char* prev) {
  char* const b = b_;
  size_t run;
  if (hex_mode_) {
    run = SkipHexLiteral(View(*r, end));
    size_t trailing = SkipHexLiteralSuffix(View(floor, *w));
    if (trailing > 1 || run > 1 || (trailing == 1 && b[*w - 1] == '?')) *w -= trailing;
  } else {
    run = SkipDigitLiteral(View(*r, end));
  }
  *prev = b[*r + run - 1];
  *r += run;
  b[(*w)++] = '?';
}

End Normalizer::Word(Pass& p) {
  char* const b = b_;
  size_t u = p.w;
  char prev = p.r > p.rbase ? b[p.r - 1] : 0;
  if (protect_all_ || protect_ != nullptr) {
    size_t n = 0;
    if (protect_all_) {
      n = SkipWord(View(p.r, p.work_r));
    } else {
      re2::StringPiece text(b + p.r, p.work_r - p.r), m;
      if (protect_->Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &m, 1)) n = m.size();
    }
    for (size_t i = 0; i < n; i++) b[p.w++] = ToLower(b[p.r + i]);
    if (n > 0) prev = b[p.r + n - 1];
    p.r += n;
  }
  const size_t floor = p.w;
  // Local positions: stores through the char buffer could alias the pass's fields, which
  // would otherwise force a reload of p.r and p.w after every byte written.
  size_t r = p.r, w = p.w;
  const size_t end = p.work_r;
  while (r < end) {
    const char c = b[r];
    const uint8_t kind = kWordByte[static_cast<unsigned char>(c)];
    if (kind == kWordEnd) break;
    if (kind == kWordDigit ||
        (hex_mode_ && prev == '_' && In(kHexLetterSet, c) && HexLookahead(View(r, end)))) {
      NumericRun(&r, &w, floor, end, &prev);
      continue;
    }
    b[w++] = kind == kWordUpper ? static_cast<char>(c + 32) : c;
    prev = c;
    r++;
  }
  p.r = r;
  p.w = w;

  auto ends_with = [&](std::string_view suffix) {
    return p.w - p.wbase >= suffix.size() &&
           std::memcmp(b + p.w - suffix.size(), suffix.data(), suffix.size()) == 0;
  };
  const size_t length = p.w - p.wbase;
  const char last = p.w > p.wbase ? b[p.w - 1] : 0;
  if (last != 'l' && last != 'e') {
    // Neither null nor true nor false: the common case skips the suffix tests.
  } else if (length >= 6 && (ends_with("=null") || ends_with("= null"))) {
    p.w -= 4;
    b[p.w++] = '?';
  } else if (length >= 6 && ends_with("true")) {
    p.w -= 4;
    b[p.w++] = '?';
  } else if (length >= 7 && ends_with("false")) {
    p.w -= 5;
    b[p.w++] = '?';
  }
  if (p.w - p.wbase > p.limit) {
    while (p.w > p.wbase && (In(kLowerSet, b[p.w - 1]) || b[p.w - 1] == '_' || b[p.w - 1] == '?')) {
      p.w--;
    }
    if (p.w > p.wbase) p.w--;
  }
  if (u > p.w) u = p.w;

  if (p.w - u == 6 && std::memcmp(b + u, "select", 6) == 0 && u > p.wbase && b[u - 1] == '(' &&
      p.nesting < kMaxNesting && p.r >= 6) {
    p.w = u;
    return Subquery(p, p.r - 6, true);
  }
  if (!p.version && p.strip.active()) {
    if (p.strip.OnWord(std::string_view(b + u, p.w - u), static_cast<ptrdiff_t>(u - p.wbase),
                       static_cast<ptrdiff_t>(p.w - p.wbase), p.depth)) {
      if (InsertTest(p)) {
        if (p.work_w - p.w >= kColumnsRest.size()) {
          std::memcpy(b + p.w, kColumnsRest.data(), kColumnsRest.size());
          p.w += kColumnsRest.size();
        }
        return End::kStopReading;
      }
      p.strip.InsertTestFailed();
    }
  }
  return End::kNone;
}

End Normalizer::Subquery(Pass& p, size_t select_at, bool plain_group) {
  char* const b = b_;
  std::memcpy(b + select_at, "select", 6);
  CallResult sub = Call(select_at, p.work_r, true, p.nesting + 1);
  const size_t produced = sub.digest_end - select_at;
  const size_t room = p.scan_w > p.w ? p.scan_w - p.w : 0;
  size_t copy = produced;
  if (produced > room) {
    // Keep whole words only: up to and including the last space that fits.
    copy = 0;
    for (size_t i = room; i > 0; i--) {
      if (b[select_at + i - 1] == ' ') {
        copy = i;
        break;
      }
    }
  }
  std::memmove(b + p.w, b + select_at, copy);
  p.w += copy;
  p.truncated |= sub.truncated;
  if (sub.closed_by_paren) {
    if (plain_group) p.depth--;
    if (p.w < p.scan_w) {
      b[p.w++] = ')';
      CloseGroup(p);
    }
    p.r = sub.end_offset + 1;
  } else {
    p.r = sub.end_offset;
  }
  return sub.stop ? End::kStopReading : End::kNone;
}

bool Normalizer::InsertTest(const Pass& p) {
  const re2::RE2* re = p.strip.insert_expression();
  if (re == nullptr) return false;
  // The buffer as the statement sees it: its digest so far, then its unread text.
  std::string_view subject;
  const size_t shift = p.rbase - p.wbase;
  if (shift == 0) {
    subject = View(p.wbase, p.wbase + p.limit);
  } else {
    s_.insert_subject.assign(b_ + p.wbase, p.w - p.wbase);
    if (p.w + shift < p.rbase + p.limit) {
      s_.insert_subject.append(b_ + p.w + shift, p.rbase + p.limit - p.w - shift);
    }
    subject = s_.insert_subject;
  }
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

End Normalizer::OpenParen(Pass& p) {
  char* const b = b_;
  s_.parens.push_back(p.w);
  if (p.strip.InsertTestAtParen() && InsertTest(p)) {
    if (p.scan_w >= p.w + kColumnsInsert.size()) {
      std::memcpy(b + p.w, kColumnsInsert.data(), kColumnsInsert.size());
      p.w += kColumnsInsert.size();
    }
    return End::kStopAtOnce;
  }
  // The keyword before "(" (with at most one space between), not preceded by a word byte.
  auto keyword_before = [&](std::string_view word) {
    size_t end = p.w - 1;
    if (end > p.wbase && b[end - 1] == ' ') end--;
    if (end - p.wbase < word.size()) return false;
    size_t start = end - word.size();
    if (std::memcmp(b + start, word.data(), word.size()) != 0) return false;
    return start == p.wbase || !In(kWordSet, b[start - 1]);
  };
  if (keyword_before("in")) return InList(p);
  if (keyword_before("values") || keyword_before("value") || keyword_before("field")) {
    RowList(p);
    return End::kNone;
  }
  p.depth++;
  p.r += SkipWhitespace(View(p.r, p.work_r));
  return End::kNone;
}

End Normalizer::InList(Pass& p) {
  char* const b = b_;
  bool plain = true;
  while (p.r < p.scan_r) {
    const char c = b[p.r];
    const char next = p.r + 1 < p.work_r ? b[p.r + 1] : 0;
    if (In(kSpaceSet, c)) {
      p.r += SkipWhitespace(View(p.r, p.work_r));
      continue;
    }
    if (c == '/' && next == '*') {
      p.r += SkipDashStarComment(View(p.r, p.work_r), sink_).consumed;
      continue;
    }
    // Prefixed strings: x'..', b'..', N'..', _charset'..'.
    size_t quote_at = 0;
    if (next == '\'' &&
        (c == 'x' || c == 'X' || c == 'b' || c == 'B' || (mysql_ && (c == 'n' || c == 'N')))) {
      quote_at = p.r + 1;
    } else if (mysql_ && c == '_') {
      size_t i = p.r + 1;
      size_t n = SkipAlphanumeric(View(i, p.work_r));
      if (n > 0) {
        i += n;
        i += SkipWhitespace(View(i, p.work_r));
        if (i < p.work_r && (b[i] == '\'' || b[i] == '"')) quote_at = i;
      }
    } else if (c == '\'' || (mysql_ && c == '"')) {
      quote_at = p.r;
    }
    if (quote_at != 0) {
      const char q = b[quote_at];
      const char alt = mysql_ ? (q == '\'' ? '"' : '\'') : 0;
      p.r = quote_at + SkipStringliteral(View(quote_at, p.work_r), q, alt, false);
      plain = false;
      continue;
    }
    if (In(kLetterSet, c)) {
      size_t n = SkipWord(View(p.r, p.work_r));
      std::string_view word(b + p.r, n);
      if (plain && p.nesting < kMaxNesting && EqualFold(word, "select")) {
        return Subquery(p, p.r, false);
      }
      if (EqualFold(word, "null")) {
        p.r += n;
        plain = false;
        continue;
      }
      size_t kept = DigestValue(b + p.r, n, true);
      std::memmove(b + p.w, b + p.r, kept);
      p.w += kept;
      if (kept > 0 && b[p.w - 1] == '_') b[p.w - 1] = '?';
      p.r += n;
      p.r += SkipWhitespace(View(p.r, p.work_r));
      if (p.r < p.work_r && b[p.r] == ',') {
        b[p.w++] = ',';
        p.r++;
      }
      continue;
    }
    size_t n = SkipNumberLiteral(View(p.r, p.work_r), View(p.wbase, p.w));
    if (n > 0) {
      p.r += n;
      plain = false;
      continue;
    }
    if (c == '?' || c == ',') {
      p.r++;
      plain = false;
      continue;
    }
    if (mysql_ && c == '`') {
      ObjectName(p);
      plain = false;
      continue;
    }
    if (IsValueOperator(c)) {
      b[p.w++] = c;
      p.r++;
      plain = false;
      continue;
    }
    break;
  }
  if (!plain && b[p.w - 1] == '(') b[p.w++] = '?';
  if (p.r < p.scan_r && b[p.r] == ')') {
    b[p.w++] = ')';
    p.r++;
    CloseGroup(p);
  }
  return End::kNone;
}

void Normalizer::RowList(Pass& p) {
  char* const b = b_;
  int level = 1;
  bool value = false;
  bool comma = false;
  while (p.r < p.work_r) {
    const char c = b[p.r];
    const char next = p.r + 1 < p.work_r ? b[p.r + 1] : 0;
    if (level > 0) {
      if (c == '\'' || (mysql_ && (c == '"' || c == '`'))) {
        const char alt = !mysql_ || c == '`' ? 0 : (c == '\'' ? '"' : '\'');
        p.r += SkipStringliteral(View(p.r, p.work_r), c, alt, false);
        value = true;
      } else if (c == '/' && next == '*') {
        p.r += SkipDashStarComment(View(p.r, p.work_r), sink_).consumed;
      } else if (c == '(') {
        level++;
        value = true;
        p.r++;
      } else if (c == ')') {
        level--;
        p.r++;
        if (level == 0) comma = false;
      } else {
        if (!In(kSpaceSet, c)) value = true;
        p.r++;
      }
      continue;
    }
    if (c == '(') {
      level = 1;
      comma = false;
      p.r++;
    } else if (c == ',') {
      comma = true;
      p.r++;
    } else if (c == ')' || In(kRowEndSet, c) || (c == '!' && next == '=')) {
      // A ")" here closes an enclosing group, so it is never consumed with the rows.
      break;
    } else {
      p.r++;
    }
  }
  if (p.w < p.scan_w) {
    if (value) b[p.w++] = '?';
    if (p.w < p.scan_w) {
      b[p.w++] = ')';
      CloseGroup(p);
    }
    if (comma && p.r < p.work_r && p.w < p.scan_w) b[p.w++] = ',';
  }
  if (p.r > p.rbase && In(kSpaceSet, b[p.r - 1]) && p.w < p.r && p.w < p.scan_w) {
    b[p.w++] = ' ';
  }
}

void Normalizer::ObjectName(Pass& p) {
  char* const b = b_;
  const char open = b[p.r];
  const char close = open == '[' ? ']' : open;
  const size_t len = SkipStringliteral(View(p.r, p.work_r), close, 0, false);
  const size_t in_end = p.r + len;
  const size_t body_begin = p.r + 1;
  const size_t body_end = (len >= 2 && b[in_end - 1] == close) ? in_end - 1 : in_end;
  const size_t room = p.scan_w > p.w ? p.scan_w - p.w : 0;
  const size_t w0 = p.w;
  b[p.w++] = open;
  size_t rd = body_begin;
  size_t protected_end = p.w;
  bool whole = protect_all_;
  if (!whole && protect_ != nullptr && body_end > body_begin) {
    re2::StringPiece body(b + body_begin, body_end - body_begin), m;
    if (protect_->Match(body, 0, body.size(), re2::RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      if (m.size() == body.size()) {
        whole = true;
      } else {
        for (size_t i = 0; i < m.size(); i++) b[p.w++] = ToLower(b[rd + i]);
        rd += m.size();
        protected_end = p.w;
      }
    }
  }
  if (whole) {
    for (size_t i = body_begin; i < in_end; i++) b[p.w++] = ToLower(b[i]);
    protected_end = w0 + 1 + (body_end - body_begin);
  } else {
    char prev = rd > body_begin ? b[rd - 1] : 0;
    while (rd < body_end) {
      const char c = b[rd];
      const bool starts_run =
          In(kDigitSet, c) ||
          (hex_mode_ && prev == '_' && In(kHexLetterSet, c) && HexLookahead(View(rd, body_end)));
      if (starts_run) {
        NumericRun(&rd, &p.w, protected_end, body_end, &prev);
        continue;
      }
      b[p.w++] = ToLower(c);
      prev = c;
      rd++;
    }
    if (body_end < in_end) b[p.w++] = close;
  }
  if (p.w - w0 > room) p.w = std::min(p.w, protected_end);
  p.r = in_end;
}

void Normalizer::CloseGroup(Pass& p) {
  std::vector<size_t>& ends = s_.group_ends;
  std::vector<size_t>& parens = s_.parens;
  const size_t base = p.wbase;
  size_t w = p.w - base;
  size_t i = ends.size(), j = parens.size();
  int examined = 0;
  while (i > p.ends_base && j > p.parens_base && examined < kMaxGroupPairs) {
    const size_t e = ends[i - 1] - base;
    const size_t s = parens[j - 1] - base;
    if (0 < e && e < s && e + 1 < w && w <= 2 * e &&
        std::memcmp(b_ + base + e, b_ + base + 2 * e - w, w - e) == 0) {
      w = e;
      ends.resize(i - 1);
      parens.resize(j - 1);
      i = ends.size();
      j = parens.size();
      continue;
    }
    i--;
    j--;
    examined++;
  }
  p.w = base + w;
  ends.push_back(p.w);
}

}  // namespace

Digester::Digester() : scratch_(new Scratch) {}
Digester::~Digester() { delete scratch_; }

DigestView Digester::Digest(std::string_view text, std::span<const std::string> override) {
  return DigestWithFlags(text, GlobalFlags(), override);
}

DigestView Digester::TweakedDigest(std::string_view text, uint32_t set_bits, uint32_t clear_bits,
                                   std::span<const std::string> override) {
  return DigestWithFlags(text, (GlobalFlags() | set_bits) & ~clear_bits, override);
}

DigestView Digester::DigestWithFlags(std::string_view text, uint32_t flags,
                                     std::span<const std::string> override) {
  Scratch& s = *scratch_;
  s.tags.clear();
  s.comments.clear();
  s.parens.clear();
  s.group_ends.clear();
  s.segments.clear();
  if (text.empty()) return DigestView{};
  const size_t need = text.size() + kMarkerSlack;
  if (s.capacity < need) {
    s.capacity = std::max(need, 2 * s.capacity);
    s.buf.reset(new char[s.capacity]);
  }
  s.source = text;
  s.copied = 0;

  const DelimitersType* delimiters = &TagDelimiters();
  DelimitersType overridden;
  for (const std::string& d : override) {
    if (d.empty()) continue;
    if (!overridden.Set(d)) delimiters = &overridden;
    break;
  }
  s.separators = delimiters->GetSeparator();
  s.splits = delimiters->GetSplit();

  Normalizer normalizer(s, flags);
  CallResult r = normalizer.Call(0, text.size(), false, 0);
  if (!s.comments.empty()) s.comments.append("*/");
  DigestView v;
  v.digest = std::string_view(s.buf.get(), r.digest_end);
  v.verb = r.verb;
  v.tags = s.tags;
  v.truncated = r.truncated;
  v.comments = s.comments;
  return v;
}

}  // namespace nv::digest
