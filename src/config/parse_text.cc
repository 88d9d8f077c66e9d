#include "config/parse_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/duration.h"
#include "core/gofmt.h"

namespace nv::config {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Magnitude of an unsigned number with an optional base prefix. `limit` is the largest
// magnitude accepted; beyond it the result is limit + 1 (saturating) with kRangeError.
Parsed<uint64_t> ParseMagnitude(std::string_view s, uint64_t limit) {
  Parsed<uint64_t> out;
  if (s.empty()) {
    out.error = Error(kParseError);
    return out;
  }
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
      base = 8, s.remove_prefix(1);
    }
    if (s.empty()) {
      out.error = Error(kParseError);
      return out;
    }
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) {
      out.value = 0;
      out.error = Error(kParseError);
      return out;
    }
    if (overflow) continue;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) {
    out.value = limit;
    out.error = Error(kRangeError);
    return out;
  }
  out.value = v;
  return out;
}

}  // namespace

Parsed<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    return {true, Error()};
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return {false, Error()};
  }
  return {false, Error(kParseError)};
}

Parsed<int64_t> ParseInt(std::string_view text, int bits) {
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
  bool neg = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative magnitude may be one larger than the positive limit.
  auto m = ParseMagnitude(s, neg ? max_pos + 1 : max_pos);
  Parsed<int64_t> out;
  out.error = m.error;
  if (!m.error.ok() && m.error.message() == kParseError) return out;
  if (neg) {
    out.value = m.value == max_pos + 1 ? static_cast<int64_t>(-static_cast<int64_t>(max_pos) - 1)
                                       : -static_cast<int64_t>(m.value);
  } else {
    out.value = static_cast<int64_t>(m.value);
  }
  return out;
}

Parsed<uint64_t> ParseUint(std::string_view text, int bits) {
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseMagnitude(text, max);
}

Parsed<double> ParseFloat(std::string_view text) {
  Parsed<double> out;
  // strtod skips leading blanks and reads locale-free C syntax; refuse what it would skip.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    out.error = Error(kParseError);
    return out;
  }
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) {
    out.error = Error(kParseError);
    return out;
  }
  out.value = v;
  if (errno == ERANGE && std::isinf(v)) out.error = Error(kRangeError);
  return out;
}

Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  Parsed<std::chrono::nanoseconds> out;
  auto d = nv::ParseDuration(text);
  if (d.has_value()) {
    out.value = *d;
  } else {
    out.error = d.error();
  }
  return out;
}

}  // namespace nv::config
