/*
 * Turns tags into 64-bit keys, asks the last-seen sketch when each key was last met and passes new
 * or expired ones to the rate detector.
 */
#include "analytics/tagrate/tagrate.h"

#include <algorithm>
#include <cmath>

#include "stats/sketch/setbyte.h"

namespace nv::analytics::tagrate {
namespace {

// The larger of both needs wins: 2 x 100 x 60 = 12000 beats a size of 10, while 7500 beats 2 x 10
// x 60 = 1200.
uint64_t SketchSize(int64_t size, uint32_t time_threshold, double rate_threshold) {
  double want = 2 * rate_threshold * static_cast<double>(time_threshold);
  if (!(want > 0)) want = 0;  // negative or NaN thresholds ask for nothing extra
  const double have = size > 0 ? static_cast<double>(size) : 0;
  return static_cast<uint64_t>(std::max(have, want));
}

}  // namespace

uint64_t TagKey(std::string_view name, std::string_view value, std::string* scratch) {
  scratch->clear();
  scratch->append(name);
  scratch->push_back('=');
  scratch->append(value);
  return ::nv::stats::sketch::setbyte::Crc64(*scratch);
}

Detector::Detector(int64_t size, uint32_t time_threshold, double rate_threshold, Time now)
    : sketch_(SketchSize(size, time_threshold, rate_threshold)),
      rate_(rate_threshold, now),
      time_threshold_(time_threshold) {}

void Detector::AddTag(std::string_view name, std::string_view value, Ts t) {
  AddKey(TagKey(name, value, &scratch_), t);
}

void Detector::AddKey(uint64_t key, Ts t) {
  const auto seen = sketch_.LookupAndUpdate(key, t);
  // Signed arithmetic lets t minus the threshold go below zero instead of wrapping. The comparison
  // is strict, so with a threshold of 60 a pair last seen exactly 60 s ago counts again.
  const bool recent = seen.outcome == ::nv::stats::sketch::kDefinitelySeen &&
                      static_cast<int64_t>(seen.time) >
                          static_cast<int64_t>(t) - static_cast<int64_t>(time_threshold_);
  if (!recent) rate_.Inc(ts::Time(t), 1);
}

}  // namespace nv::analytics::tagrate
