// The tag-rate detector: counts how many new distinct comment-tag values appear per second.
// A (name, value) pair counts when a last-seen sketch has not definitely seen it within the
// time threshold; the counts feed a bucketed rate detector. AddTag never allocates. Not
// thread-safe: the detector belongs to the statistics task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/tagrate/ratedetector.h"
#include "core/clock.h"
#include "core/ts.h"
#include "stats/sketch/lastseen32p.h"

namespace nv::analytics::tagrate {

class Detector {
 public:
  // A sketch for max(size, 2 * rate_threshold * time_threshold) pairs and a rate detector
  // for rate_threshold created at `now`.
  Detector(int64_t size, uint32_t time_threshold, double rate_threshold, Time now);

  // Reports one tag seen at time t.
  void AddTag(std::string_view name, std::string_view value, Ts t);
  // The same with the key already computed (TagKey of name and value).
  void AddKey(uint64_t key, Ts t);

  const ratedetector::Detector& rate() const { return rate_; }
  const ::nv::stats::sketch::lastseen32p::Sketch& sketch() const { return sketch_; }

 private:
  ::nv::stats::sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  Ts time_threshold_;
  std::string scratch_;  // name '=' value, reused
};

// The sketch key of a tag: the CRC-64/XZ of name, '=' and value. `scratch` is reused.
uint64_t TagKey(std::string_view name, std::string_view value, std::string* scratch);

inline Detector NewDetector(int64_t size, uint32_t time_threshold, double rate_threshold,
                            Time now) {
  return Detector(size, time_threshold, rate_threshold, now);
}

}  // namespace nv::analytics::tagrate
