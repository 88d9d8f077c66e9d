/*
 * Measures SQL tokens by scanning a slice once from its start and returning a byte count that the
 * caller can add to its read position. Zero from the number and word scanners means that nothing
 * was recognised. No state is kept between calls. The word normaliser builds on SkipWordPlus,
 * which must rewrite the bytes before the cut position is chosen from its offsets.
 */
#include "digest/scanner.h"

#include <cstring>

namespace nv::digest {

size_t SkipNonwhitespace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !In(kSpaceSet, s[i])) i++;
  return i;
}

size_t SkipHexLiteralSuffix(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && (In(kHexDigitSet, s[i - 1]) || s[i - 1] == '?')) i--;
  return s.size() - i;
}

size_t SkipWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (In(kWordSet, s[i]) || (i > 0 && s[i] == '$'))) i++;
  return i;
}

// "dead1" passes because the four letters stop at a digit; "abc" fails because the slice ends
// first.
bool HexLookahead(std::string_view s) {
  size_t i = SkipIn(s, kHexLetterSet);
  return i > 0 && i < s.size() && In(kDigitSet, s[i]);
}

ptrdiff_t IndexBytes(std::string_view s, std::string_view set) {
  size_t i = s.find_first_of(set);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

bool IsValueOperator(char c) {
  switch (c) {
    case '*':
    case '+':
    case '-':
    case '/':
    case '<':
    case '=':
    case '>':
    case '%':
      return true;
    default:
      return false;
  }
}

// In "'it''s'" the quote at 3 is followed by another at 4, so scanning resumes at 5 and ends at
// the quote at 6, giving 7.
size_t SkipStringliteral(std::string_view s, char quote, char alt_quote, bool doubled_quote) {
  const size_t n = s.size();
  if (n < 2) return n;
  const size_t last = n - 1;
  const char* p = s.data();
  size_t i = 1;
  while (i < last) {
    const void* hit = std::memchr(p + i, quote, n - i);
    if (hit == nullptr) break;
    size_t j = static_cast<const char*>(hit) - p;
    if (doubled_quote && quote == '\'' && j + 1 < n && p[j + 1] == '\'') {
      i = j + 2;
      continue;
    }
    size_t k = j;
    while (k > 1 && p[k - 1] == '\\') k--;
    // An odd run of backslashes escapes the quote; in an even run they escape each other.
    if ((j - k) % 2 == 1) {
      i = j + 1;
      continue;
    }
    size_t m = j + 1;
    while (m < last && In(kSpaceSet, p[m])) m++;
    // A quote in the last byte has no room to open another literal, so it is not joined to this
    // one.
    if (m >= last) return j + 1;
    if (p[m] == quote) {
      i = m + 1;
      continue;
    }
    if (alt_quote != 0 && p[m] == alt_quote) {
      i = m + 1;
      // From here the other quote closes the literal, and the former one may open the next.
      std::swap(quote, alt_quote);
      continue;
    }
    return j + 1;
  }
  return n;
}

// "-1.5e+3," counts sign, digit, point, digit, "e", sign and digit, giving 7. A word byte straight
// after the number makes the result 0, so "12ab" remains a word.
size_t SkipNumberLiteral(std::string_view s, std::string_view digest_so_far) {
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && In(kSignSet, s[i])) i++;
  if (i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'b') &&
      In(kHexDigitSet, s[i + 2])) {
    i += 2;
    i += SkipHexLiteral(s.substr(i));
    if (i < n && In(kWordSet, s[i])) return 0;
    return i;
  }
  size_t digits = SkipDigitLiteral(s.substr(i));
  i += digits;
  if (i < n && s[i] == '.') {
    // After "t" or "?" a leading point belongs to a qualified name. A sign makes i 1 and bypasses
    // this test.
    if (i == 0 && !digest_so_far.empty()) {
      char back = digest_so_far.back();
      if (back == '?' || In(kWordSet, back)) return 0;
    }
    i++;
    size_t fraction = SkipDigitLiteral(s.substr(i));
    digits += fraction;
    i += fraction;
  }
  if (digits == 0) return 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    // An exponent cut off by the end of the slice still counts: "1e" gives 2.
    if (i == n) return i;
    if (In(kSignSet, s[i])) i++;
    i += SkipDigitLiteral(s.substr(i));
  }
  if (i < n && In(kWordSet, s[i])) return 0;
  return i;
}

WordScan SkipWordPlus(char* s, size_t n) {
  WordScan r;
  size_t i = 0;
  for (; i < n; i++) {
    char c = s[i];
    if (In(kDigitSet, c)) {
      if (r.first_digit < 0) r.first_digit = static_cast<ptrdiff_t>(i);
      if (r.hex_start < 0) r.hex_start = static_cast<ptrdiff_t>(i);
      continue;
    }
    if (c == ':' || c == '=') {
      s[i] = '_';
      continue;
    }
    // An underscore leaves hex_start alone, so in "ab_12" it stays 0.
    if (c == '_') continue;
    if (In(kUpperSet, c)) {
      c = static_cast<char>(c + 32);
      s[i] = c;
    }
    if (In(kLowerSet, c)) {
      if (c <= 'f') {
        if (r.hex_start < 0) r.hex_start = static_cast<ptrdiff_t>(i);
      } else {
        // A letter past "f" ends the run; the next hex digit or letter starts a new one.
        r.hex_start = -1;
      }
      continue;
    }
    break;
  }
  r.length = i;
  return r;
}

size_t DigestValue(char* s, size_t n, bool cut_variable) {
  if (!cut_variable) {
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[i];
      // Each input byte yields at most one output byte, so w never passes i. Underscores already
      // present are copied even when repeated.
      if (In(kLowerSet, c) || In(kDigitSet, c) || c == '_') {
        s[w++] = c;
      } else if (In(kUpperSet, c)) {
        s[w++] = static_cast<char>(c + 32);
      } else if (w > 0 && s[w - 1] != '_') {
        s[w++] = '_';
      }
    }
    return w;
  }
  WordScan ws = SkipWordPlus(s, n);
  const ptrdiff_t len = static_cast<ptrdiff_t>(ws.length);
  const ptrdiff_t d = ws.first_digit;
  const ptrdiff_t h = ws.hex_start;
  // A word that is hex from its first byte is dropped when n exceeds 3: "cafe" gives 0, while "a"
  // is kept.
  if (len == 0 || d == 0 || (h == 0 && n > 3)) return 0;
  ptrdiff_t cut;
  if (d < 0) {
    // Without digits, a hex tail needs four letters to be cut: "order_deadbeef" becomes "order_",
    // but "order_ad" stays.
    cut = (h > 0 && len - h >= 4) ? h : len;
  } else {
    // The earlier of the two starts wins. In "node7" the run begins at "d" (2), before the digit
    // (4), so the result is "no_".
    cut = (h > 0 && h < d) ? h : d;
  }
  if (static_cast<size_t>(cut) < n && cut > 0 && s[cut - 1] != '_') {
    s[cut] = '_';
    return static_cast<size_t>(cut) + 1;
  }
  return static_cast<size_t>(cut);
}

}  // namespace nv::digest
