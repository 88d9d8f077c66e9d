/*
 * Builds metric name components in one pass over the bytes. Each input byte adds at most one byte
 * to the output, so the initial reserve covers the whole result.
 */
#include "telemetry/metric_name.h"

namespace nv::telemetry {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!in_digits) {
      out.push_back('?');
    }
    // Remembered for the next byte: in "a12" the 1 writes '?' and the 2 writes nothing.
    in_digits = digit;
  }
  return out;
}

}  // namespace nv::telemetry
