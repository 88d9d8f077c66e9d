/*
 * Turns SQL text into its digest inside one buffer, reading at p.r and writing at p.w, so writes
 * must stay at or behind the read position while reading goes on. Call runs one Pass per
 * statement: BeginPass sets the bounds, Run dispatches on the next byte, and a ";" starts another
 * pass behind the digest so far. Word recurses through Subquery into Call for "(select", and the
 * inner digest is then moved down to the outer write position. The recursion levels share the
 * stacks in the scratch, so each level shrinks them back to the size it found.
 */
#include "digest/normalizer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "digest/scanner.h"
#include "digest/verb.h"

namespace nv::digest::internal {

// Sets two bounds: a token may start only before scan_r, but may read on to work_r so that it is
// seen whole. With a maximum length of 100 and 300 bytes of text, limit is 100 and work is 163;
// with 120 bytes, work is 120.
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
  // Loads the bytes this pass may read. Bytes loaded earlier are not copied again, which would
  // overwrite digest already written over them.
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
    // Only the first statement of a nested call ends at the enclosing ")"; after a ";" the rest
    // runs as a top-level statement, up to the end of the text it was given.
    BeginPass(p, rstart, wstart, text_end, nested && first, nesting);
    end = Run(p);
    // Drops the entries of groups this pass left open, so an outer pass finds its own on top
    // again.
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
  // Sharing this vector between levels works because nested calls have returned by the time Run
  // ends, so two finishing loops never interleave.
  s_.stopword_hits.assign(stopwords.size(), std::string_view::npos);
  // e is the end of the whole digest and only moves down. For "select a; " the second statement is
  // empty, so e falls to its start and the first statement then trims its own "; " as well; with a
  // second statement present the separator stays.
  size_t e = p.w;
  size_t next_start = e;
  for (size_t k = s_.segments.size(); k-- > segments_base;) {
    const SegmentRecord seg = s_.segments[k];
    res.truncated |= seg.truncated;
    if (!seg.stopped) {
      while (e > seg.wbase && (b_[e - 1] == ' ' || b_[e - 1] == ';')) e--;
    }
    const bool top = k > segments_base || !nested;
    // The verb is taken before the stopword cut, so the cut cannot shorten the text it is read
    // from.
    if (k == segments_base && !nested) res.verb = GetVerb(View(seg.wbase, e));
    if (top && !seg.stopped && !stopwords.empty()) e = StopwordCut(seg.wbase, e, next_start);
    next_start = seg.wbase;
  }
  s_.segments.resize(segments_base);
  res.digest_end = e;
  return res;
}

// Returns the new end of the digest after a stopword: the word itself is kept and what follows it
// is dropped. Statements must be passed last to first, because stopword_hits carries each word's
// first occurrence from the later ones.
size_t Normalizer::StopwordCut(size_t start, size_t end, size_t next_start) {
  const std::vector<std::string>& stopwords = Stopwords();
  size_t cut = end;
  for (size_t i = 0; i < stopwords.size(); i++) {
    const std::string& word = stopwords[i];
    // Occurrences that start in this statement's own bytes; later ones were found before.
    size_t window_end = std::min(end, next_start + word.size() - 1);
    // The window lets a match cross into the next statement but not start there: with a 5-byte
    // word and next_start 40 it ends at 44, so the last possible start is 39.
    size_t found = View(start, window_end).find(word);
    if (found != std::string_view::npos) {
      found += start;
    } else {
      // A hit from a later statement counts only if it still fits below end, which an earlier cut
      // may have lowered. It was the first one there, so if it does not fit, no later one does.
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
    // Must come before numbers and words: "-- " would otherwise be tried as a sign, and the x of
    // x'1F' would be read as a name.
    if (std::optional<End> e = Delimited(p, c, next)) {
      if (*e != End::kNone) return *e;
      continue;
    }
    // When Number declines, nothing has been consumed: a digit goes on to Word, a dot to Dot and a
    // sign to Operator.
    if ((In(kDigitSet, c) || c == '.' || c == '+' || c == '-') && Number(p, c)) continue;
    if (In(kAlphanumericSet, c)) {
      End e = Word(p);
      if (e != End::kNone) return e;
      continue;
    }
    if (c == '.' && !p.version) {
      Dot(p);
      continue;
    }
    if (c == ')') {
      if (p.w > p.wbase && b[p.w - 1] == ' ') p.w--;
      // The ")" is left unread and unwritten; Subquery steps over it and decides whether it still
      // fits.
      if (p.nested && p.depth == 0) return End::kParen;
      b[p.w++] = ')';
      p.r++;
      p.depth--;
      CloseGroup(p);
      continue;
    }
    End e = Operator(p, c, next);
    if (e != End::kNone) return e;
  }
  return End::kText;
}

std::optional<End> Normalizer::Delimited(Pass& p, char c, char next) {
  switch (c) {
    case '/':
    case '*':
    case '-':
    case '#':
      return Comment(p, c, next);
    case 'B':
    case 'b':
    case 'X':
    case 'x':
    case '\'':
    case '"':
    case 'N':
    case 'n':
    case '_':
      if (QuotedLiteral(p, c, next)) return End::kNone;
      return std::nullopt;
    case '`':
      if (!mysql_) return std::nullopt;
      ObjectName(p);
      return End::kNone;
    case ';':
      return Semicolon(p);
    default:
      return std::nullopt;
  }
}

std::optional<End> Normalizer::Comment(Pass& p, char c, char next) {
  char* const b = b_;
  switch (c) {
    case '/':
      if (next != '*') return std::nullopt;
      if (p.r + 2 >= p.scan_r) return End::kText;
      if (mysql_ && p.work_r - p.r >= 12 && b[p.r + 2] == '!' && In(kSpaceSet, b[p.r + 8]) &&
          SkipDigitLiteral(View(p.r + 3, p.r + 8)) == 5 &&
          std::memcmp(b + p.r + 3, "10000", 5) >= 0 && std::memcmp(b + p.r + 3, "89999", 5) <= 0) {
        // A versioned comment: its body is part of the statement.
        std::memcpy(b + p.w, "/*!", 3);
        p.w += 3;
        p.r += 3;
        p.version = true;
        return End::kNone;
      } else {
        CommentSkip skip = SkipDashStarComment(View(p.r, p.work_r), sink_);
        p.r += skip.consumed;
        if (skip.whitespace && p.w > p.wbase && b[p.w - 1] != ' ') b[p.w++] = ' ';
        return End::kNone;
      }
    case '*':
      if (next != '/') return std::nullopt;
      b[p.w++] = '*';
      b[p.w++] = '/';
      p.r += 2;
      p.version = false;
      return End::kNone;
    case '-':
      if (next != '-') return std::nullopt;
      if (p.r + 2 >= p.scan_r) return End::kText;
      // The dashes need whitespace after them to open a comment; in "a--1" they are left to the
      // number and operator steps.
      if (!In(kSpaceSet, b[p.r + 2])) return std::nullopt;
      LineComment(p);
      return End::kNone;
    default:  // '#'
      if (!mysql_) return std::nullopt;
      LineComment(p);
      return End::kNone;
  }
}

// On false neither p.r nor p.w has moved, so Run can try the same byte as a number or word. The
// read position moves past the literal before "?" is written over it.
bool Normalizer::QuotedLiteral(Pass& p, char c, char next) {
  char* const b = b_;
  switch (c) {
    case 'B':
    case 'b':
    case 'X':
    case 'x':
      if (next != '\'') return false;
      p.r += 1 + SkipStringliteral(View(p.r + 1, p.work_r), '\'', 0, false);
      break;
    case '\'':
      p.r += SkipStringliteral(View(p.r, p.work_r), '\'', mysql_ ? '"' : 0, false);
      break;
    case '"':
      if (!mysql_) return false;
      p.r += SkipStringliteral(View(p.r, p.work_r), '"', '\'', false);
      break;
    case 'N':
    case 'n':
      if (!mysql_ || next != '\'' || p.r + 1 >= p.scan_r) return false;
      p.r += 1 + SkipStringliteral(View(p.r + 1, p.work_r), '\'', '"', false);
      break;
    default: {  // '_': a character set introducer before a quoted text
      // Introducer, spaces and literal become a single "?": _utf8 'abc' gives "?". Without a quote
      // after the name it is an ordinary word.
      if (!mysql_) return false;
      size_t i = p.r + 1;
      size_t n = SkipAlphanumeric(View(i, p.work_r));
      if (n == 0) return false;
      i += n;
      i += SkipWhitespace(View(i, p.work_r));
      if (i >= p.work_r || (b[i] != '\'' && b[i] != '"')) return false;
      const char q = b[i];
      p.r = i + SkipStringliteral(View(i, p.work_r), q, q == '\'' ? '"' : '\'', false);
      break;
    }
  }
  b[p.w++] = '?';
  return true;
}

End Normalizer::Semicolon(Pass& p) {
  char* const b = b_;
  if (strip_.any()) {
    // The room is what this statement has read so far, which keeps a marker from running over the
    // ";" and the unread text behind it.
    p.w = p.wbase + p.strip.Finish(b + p.wbase, p.w - p.wbase, p.r - p.rbase, false);
  }
  b[p.w++] = ';';
  p.r++;
  s_.CopyUpTo(p.r + 1);
  if (p.r + 1 < p.text_end && In(kSpaceSet, b[p.r])) {
    // The space stands for that whitespace byte, which is consumed with it, so the digest
    // never overtakes the text still to be read.
    b[p.w++] = ' ';
    p.r++;
  }
  return End::kSemicolon;
}

bool Normalizer::Number(Pass& p, char c) {
  char* const b = b_;
  size_t n = SkipNumberLiteral(View(p.r, p.work_r), View(p.wbase, p.w));
  if (n == 0) return false;
  // A sign that is not an operator disappears into the literal: "=-1" gives "=?", while "a-1"
  // gives "a-?".
  if (In(kSignSet, c) && p.w > p.wbase) {
    // A sign stays where it is an operator: after a value, a name or "? ".
    const char back = b[p.w - 1];
    if (back == '?' || back == '_' || In(kLowerSet, back) ||
        (back == ' ' && p.w - p.wbase >= 2 && b[p.w - 2] == '?')) {
      b[p.w++] = c;
    }
  }
  if (p.w - p.wbase < p.limit) b[p.w++] = '?';
  p.r += n;
  return true;
}

void Normalizer::Dot(Pass& p) {
  char* const b = b_;
  // Reuses the space already written, so "a . b" becomes "a.b".
  if (p.w > p.wbase && b[p.w - 1] == ' ') {
    b[p.w - 1] = '.';
  } else {
    b[p.w++] = '.';
  }
  p.r++;
  p.r += SkipWhitespace(View(p.r, p.work_r));
}

End Normalizer::Operator(Pass& p, char c, char next) {
  char* const b = b_;
  b[p.w++] = c;
  p.r++;
  if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && next == '=')) {
    // Comparison operators close up to the space before them and swallow the space after.
    if (p.w - p.wbase >= 2 && b[p.w - 2] == ' ') {
      b[p.w - 2] = c;
      p.w--;
    }
    p.r += SkipWhitespace(View(p.r, p.work_r));
  } else if (c == '(') {
    return OpenParen(p);
  }
  return End::kNone;
}

// A numeric (decimal mode) or hexadecimal (hex mode) run inside a name becomes one "?";
// in hex mode, hex digits or "?" written just before it (not below floor) merge into it.
void Normalizer::NumericRun(size_t* r, size_t* w, size_t floor, size_t end, char* prev) {
  char* const b = b_;
  size_t run;
  if (hex_mode_) {
    run = SkipHexLiteral(View(*r, end));
    size_t trailing = SkipHexLiteralSuffix(View(floor, *w));
    // A lone hex letter before a lone digit is left as a letter: "c1" gives "c?". A longer run on
    // either side, or a "?" just before, is taken as one number.
    if (trailing > 1 || run > 1 || (trailing == 1 && b[*w - 1] == '?')) *w -= trailing;
  } else {
    run = SkipDigitLiteral(View(*r, end));
  }
  *prev = b[*r + run - 1];
  *r += run;
  // Stored only after *prev was read, since for a one-byte run with *w level with *r both are the
  // same byte.
  b[(*w)++] = '?';
}

// Lower-cases one word into the digest with its numbers masked, then acts on the result: literals
// become "?", an overlong digest is cut back, "(select" starts a nested call, and column stripping
// may end the reading.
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
  // Keeps NumericRun from merging back into the protected part, whose digits stay as written.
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
    // Removes the whole overlong word and the byte before it: with a limit of 10, "select abcdef"
    // goes back to "select".
    while (p.w > p.wbase && (In(kLowerSet, b[p.w - 1]) || b[p.w - 1] == '_' || b[p.w - 1] == '?')) {
      p.w--;
    }
    if (p.w > p.wbase) p.w--;
  }
  // The cut can go below the word's start; without this p.w - u would wrap around.
  if (u > p.w) u = p.w;

  if (p.w - u == 6 && std::memcmp(b + u, "select", 6) == 0 && u > p.wbase && b[u - 1] == '(' &&
      p.nesting < kMaxNesting && p.r >= 6) {
    // Takes the word back out of the digest, because the nested call produces its own "select".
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

// The nested call digests in place from select_at, and its text ends at the outer work_r, so it
// reads only loaded bytes. "select" is written back first because the outer digest may have
// overwritten part of it.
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
    // Example: with room 10, "select a from t" is cut to "select a ". If no space fits, nothing is
    // copied.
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
    // depth follows the parentheses of the text, so it drops even when the ")" no longer fits in
    // the digest.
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
    // Rebuilds what an unshifted statement would have in the buffer, so the verdict does not
    // depend on text before a ";". With rbase 50, wbase 40 and p.w 60, it takes the 20 digest
    // bytes and then the buffer from 70 on, limit bytes in all.
    s_.insert_subject.assign(b_ + p.wbase, p.w - p.wbase);
    if (p.w + shift < p.rbase + p.limit) {
      s_.insert_subject.append(b_ + p.w + shift, p.rbase + p.limit - p.w - shift);
    }
    subject = s_.insert_subject;
  }
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

}  // namespace nv::digest::internal
