/*
 * Collapses the parenthesised parts of a query while it is rewritten inside one buffer, b_, with
 * input read at p.r and digest text written at p.w. The keyword already written before an opening
 * parenthesis decides the path: an IN list, a run of rows, or ordinary nesting. Lists and rows
 * shrink to a placeholder, and once their ")" is written CloseGroup folds a group that repeats the
 * text before it. That folding pairs s_.parens with s_.group_ends, so an opening offset must be
 * pushed before its group is closed.
 */
#include "digest/normalizer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "digest/scanner.h"

namespace nv::digest::internal {

// Expects "(" to be written already: p.w is the offset just past it, and that is the value pushed
// for CloseGroup.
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
    // p.w - 1 is the "(" itself. In "select min(" the two bytes before it are "in", but the "m" in
    // front is a word byte, so this is not taken for a list.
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
  // The list and row paths return before this line and leave depth unchanged.
  p.depth++;
  p.r += SkipWhitespace(View(p.r, p.work_r));
  return End::kNone;
}

// Literals and the commas between them write nothing; one "?" at the end stands for them. For "in
// (1, 2, 3)" the output stays at "in (" through the loop, then gains "?" and ")".
End Normalizer::InList(Pass& p) {
  char* const b = b_;
  // Stays true across spaces, comments and ordinary words. The first value clears it, after which
  // "select" no longer starts a subquery.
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
      // Jumping from the quote drops a prefix such as x or _utf8 together with the literal.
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
      // "user_123" is cut to "user_" and then shown as "user?". Source and target lie in the same
      // buffer and may overlap, hence memmove.
      size_t kept = DigestValue(b + p.r, n, true);
      std::memmove(b + p.w, b + p.r, kept);
      p.w += kept;
      if (kept > 0 && b[p.w - 1] == '_') b[p.w - 1] = '?';
      p.r += n;
      p.r += SkipWhitespace(View(p.r, p.work_r));
      // The comma after a word is kept so that names stay apart: "(a, b)" becomes "(a,b)".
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
    // An unrecognised byte, like the closing parenthesis, ends the loop and stays unread at p.r.
    break;
  }
  // An empty list stays "()", because plain is still true.
  if (!plain && b[p.w - 1] == '(') b[p.w++] = '?';
  if (p.r < p.scan_r && b[p.r] == ')') {
    b[p.w++] = ')';
    p.r++;
    CloseGroup(p);
  }
  return End::kNone;
}

// Reads every row but writes one group: "values (1,'a'), (2,'b')" becomes "values (?)", and
// "values ()" keeps its empty parentheses.
void Normalizer::RowList(Pass& p) {
  char* const b = b_;
  int level = 1;
  bool value = false;
  bool comma = false;
  while (p.r < p.work_r) {
    const char c = b[p.r];
    const char next = p.r + 1 < p.work_r ? b[p.r + 1] : 0;
    if (level > 0) {
      // Quoted text is skipped whole, so a parenthesis inside it cannot change level.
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
    // comma is still set here only if no further row followed it.
    if (comma && p.r < p.work_r && p.w < p.scan_w) b[p.w++] = ',';
  }
  // Requiring p.w < p.r keeps this write off input that is still unread.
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
  // Without a closing quote, or with a lone opening one (len 1), the body runs to in_end.
  const size_t body_end = (len >= 2 && b[in_end - 1] == close) ? in_end - 1 : in_end;
  const size_t room = p.scan_w > p.w ? p.scan_w - p.w : 0;
  const size_t w0 = p.w;
  b[p.w++] = open;
  size_t rd = body_begin;
  size_t protected_end = p.w;
  bool whole = protect_all_;
  if (!whole && protect_ != nullptr && body_end > body_begin) {
    re2::StringPiece body(b + body_begin, body_end - body_begin), m;
    // A match on the whole body protects the full name; a shorter one protects just that prefix,
    // and the rest is still normalised.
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
      // In "t_ab12" the run starts at "a", since hex letters after "_" lead straight into a digit.
      // In "t_face" no digit follows, so the letters are copied.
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
  // With w0 = 10 and room 4, an unprotected `orders` writes 8 bytes and is cut back to 11, leaving
  // the opening quote. Protected text is kept even past the limit.
  if (p.w - w0 > room) p.w = std::min(p.w, protected_end);
  p.r = in_end;
}

// Compares the text written since an earlier group end with the same number of bytes before that
// end. In "a(?),(?),(?)" the last ",(?)" at 8 to 12 equals 4 to 8, so w drops to 8. The second
// group stays because ",(?)" differs from "a(?)".
void Normalizer::CloseGroup(Pass& p) {
  std::vector<size_t>& ends = s_.group_ends;
  std::vector<size_t>& parens = s_.parens;
  const size_t base = p.wbase;
  size_t w = p.w - base;
  size_t i = ends.size(), j = parens.size();
  int examined = 0;
  // Entries below the pass's bases are left alone. Folds do not count towards the limit, only
  // pairs that fail to match.
  while (i > p.ends_base && j > p.parens_base && examined < kMaxGroupPairs) {
    const size_t e = ends[i - 1] - base;
    const size_t s = parens[j - 1] - base;
    // w <= 2 * e guarantees that the compared bytes do not start before the pass's base.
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
  // After a fold p.w equals an end just removed, so it is recorded again here.
  ends.push_back(p.w);
}

}  // namespace nv::digest::internal
