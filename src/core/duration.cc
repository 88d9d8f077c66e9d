/*
 * Reads a duration text term by term: number, optional fraction, unit. Each helper takes what it
 * reads off the front of the view, so ParseDuration sees whether digits were present by comparing
 * sizes. The sum is kept as an unsigned magnitude and the sign is applied at the end, because the
 * negative range reaches one further than the positive.
 */
#include "core/duration.h"

#include <cstdint>
#include <string>

namespace nv {
namespace {

constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // magnitude of the most negative value

// Go's time-package quoting: '"' and '\' backslashed, control and non-ASCII bytes as \xNN.
std::string QuoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 4);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of *s; false when their value exceeds 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s->size() && IsDigit((*s)[i]); i++) {
    // Tested before multiplying, so the product cannot wrap: the largest value let through,
    // 922337203685477580, gives at most 9223372036854775809, which fits uint64_t and is caught by
    // the second test.
    if (*x > kMagnitudeLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kMagnitudeLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Leading fraction digits of *s as x / scale; digits past the int64 range are consumed and
// ignored.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  bool overflow = false;
  *x = 0;
  *scale = 1;
  for (; i < s->size() && IsDigit((*s)[i]); i++) {
    // Further digits are still stepped over, so that the unit is found after them; x and scale
    // stay as they were.
    if (overflow) continue;
    if (*x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two byte sequences are the micro sign U+00B5 and the Greek letter mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Quotes the whole input, not the part left to read.
  const auto invalid = [&] { return Error("time: invalid duration " + QuoteTime(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, with or without sign, is the one number that needs no unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(&s, &whole)) return invalid();
    const bool pre = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(&s, &frac, &scale);
      post = s.size() != at;
    }
    // "5.s" and ".5s" pass, since one side of the point has digits; ".s" has none.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Error("time: missing unit in duration " + QuoteTime(text));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return Error("time: unknown unit " + QuoteTime(unit) + " in duration " + QuoteTime(text));
    }
    // Dividing avoids an overflowing product: for hours the quotient is 2562047, so "3000000h"
    // stops here.
    if (whole > kMagnitudeLimit / nanos) return invalid();
    uint64_t v = whole * nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 1'800'000'000'000 to the 3'600'000'000'000
      // of the whole part.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(nanos) / scale));
      if (v > kMagnitudeLimit) return invalid();
    }
    total += v;
    if (total > kMagnitudeLimit) return invalid();
  }
  // Unsigned negation also covers a magnitude of 2^63, which becomes the most negative int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMagnitudeLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace nv
