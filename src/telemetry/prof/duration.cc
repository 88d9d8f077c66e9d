#include "telemetry/prof/duration.h"

#include <cmath>
#include <cstdint>

#include "core/gofmt.h"

namespace nv::telemetry::prof {
namespace {

int64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration %s", Quote(text));
    int64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(text));
    }
    total += value * nanos;
    if (total > static_cast<long double>(INT64_MAX)) return invalid();
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -n : n);
}

}  // namespace nv::telemetry::prof
