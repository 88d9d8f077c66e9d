#include "config/parse_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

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
  if (m.error && m.error.message() == kParseError) return out;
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
  using std::chrono::nanoseconds;
  Parsed<nanoseconds> out;
  const Error bad = Errorf("invalid duration %q", text);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return out;
  if (s.empty()) {
    out.error = bad;
    return out;
  }
  constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) overflow = true;
      i++;
    }
    bool have_digits = i > 0;
    // Fraction: kept as digits / scale, at most 18 digits significant.
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
      }
      have_digits = have_digits || i > start;
    }
    if (!have_digits || overflow) {
      out.error = bad;
      return out;
    }
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      out.error = unit.empty() ? Errorf("missing unit in duration %q", text)
                               : Errorf("unknown unit %q in duration %q", unit, text);
      return out;
    }
    if (whole > kMax / mult) {
      out.error = bad;
      return out;
    }
    uint64_t v = whole * mult;
    if (frac > 0) {
      // frac/scale < 1, so frac * (mult/scale) stays below mult; long double keeps it exact
      // enough for nanoseconds.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > kMax) {
        out.error = bad;
        return out;
      }
    }
    total += v;
    if (total > kMax) {
      out.error = bad;
      return out;
    }
  }
  if (!neg && total == kMax) {
    out.error = bad;
    return out;
  }
  out.value = nanoseconds(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
  return out;
}

}  // namespace nv::config
