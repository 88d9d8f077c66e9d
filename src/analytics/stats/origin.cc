/*
 * Reduces the text naming a query's origin to a metric-name component by peeling it, cutting off
 * what surrounds the host and scrubbing the rest. The cutting works on views into the one string
 * that the peeling returns, so that string has to outlive them.
 */
#include "analytics/stats/origin.h"

#include "telemetry/metric_name.h"

namespace nv::analytics::stats {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string unquoteAndTrim(std::string_view text) {
  std::string_view s = TrimSpace(text);
  while (s.size() >= 2 && s.front() == s.back() &&
         (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = TrimSpace(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::string ScrubOriginTag(std::string_view text) {
  std::string s = unquoteAndTrim(text);
  if (s.empty()) return s;
  std::string_view v = s;
  if (v.front() == '[') {
    size_t end = v.find(']');
    // For "[]:1" end is 1 and the view becomes empty; "[::1" has no closing bracket and goes to
    // the scrubber whole.
    if (end != std::string_view::npos) v = v.substr(1, end - 1);
  } else {
    v = v.substr(0, v.find(':'));
  }
  return telemetry::ScrubMetricNameComponent(v);
}

}  // namespace nv::analytics::stats
