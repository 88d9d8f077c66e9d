/*
 * Turns option text into booleans, integers and floats, handing back a value and an error side by
 * side. Signed and unsigned integers share one magnitude reader: the caller picks the limit and
 * deals with the sign, the reader with prefixes, bad digits and overflow. Floats go to strtod,
 * which must use up the whole text.
 */
#include "config/parse_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace nv::config {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Higher than the largest base, 16, so the single d >= base test also refuses characters such as
  // '_' or a second sign.
  return 99;
}

// Magnitude of an unsigned number with an optional base prefix. `limit` is the largest
// magnitude accepted; beyond it the value is `limit` with kRangeError.
Error ParseMagnitude(std::string_view s, uint64_t limit, uint64_t* value) {
  *value = 0;
  if (s.empty()) return Error(kParseError);
  int base = 10;
  if (s[0] == '0' && s.size() > 1) {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      // Only the zero goes, so "017" is 1 * 8 + 7 = 15 and "08" fails on its 8.
      base = 8, s.remove_prefix(1);
    }
    if (s.empty()) return Error(kParseError);
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return Error(kParseError);
    // Scanning goes on after an overflow so that a later bad character still gives kParseError,
    // not kRangeError.
    if (overflow) continue;
    // Tests before multiplying, so v cannot wrap: with limit 255, "256" reaches v = 25 and d = 6,
    // and 25 > (255 - 6) / 10 = 24.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) {
    *value = limit;
    return Error(kRangeError);
  }
  *value = v;
  return Error();
}

}  // namespace

Error ParseBool(std::string_view t, bool* value) {
  *value = false;
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *value = true;
    return Error();
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return Error();
  }
  return Error(kParseError);
}

Error ParseInt(std::string_view text, int bits, int64_t* value) {
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
  bool neg = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative magnitude may be one larger than the positive limit.
  uint64_t m = 0;
  Error err = ParseMagnitude(s, neg ? max_pos + 1 : max_pos, &m);
  if (!neg) {
    *value = static_cast<int64_t>(m);
  } else if (m == max_pos + 1) {
    *value = -static_cast<int64_t>(max_pos) - 1;
  } else {
    *value = -static_cast<int64_t>(m);
  }
  return err;
}

Error ParseUint(std::string_view text, int bits, uint64_t* value) {
  // A shift by 64 is undefined, so the full width takes its limit directly.
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseMagnitude(text, max, value);
}

Error ParseFloat(std::string_view text, double* value) {
  *value = 0;
  // strtod skips leading blanks and reads locale-free C syntax; refuse what it would skip.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return Error(kParseError);
  }
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Error(kParseError);
  *value = v;
  // Underflow may set ERANGE too and is let through; the text "inf" is infinite without ERANGE and
  // passes as well.
  if (errno == ERANGE && std::isinf(v)) return Error(kRangeError);
  return Error();
}

}  // namespace nv::config
