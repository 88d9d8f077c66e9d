// A bucketed rate detector: sums increments over 90-second buckets and, at each bucket
// change, works out the average rate of the bucket that ended (per second with increments),
// how it changed from the bucket before, and for how many buckets in a row the average was
// at or over the threshold. Time is given by the caller. Not thread-safe.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace nv::analytics::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;  // seconds

  // A detector for `threshold` (increments per second) created at `now`.
  Detector(double threshold, Time now);

  // Adds x at time t (whole Unix seconds).
  void Inc(Time t, double x);
  // True once two whole buckets have passed since creation and either the rate has not
  // been over the threshold at the last bucket change or four buckets have passed.
  bool Primed(Time now) const;

  double threshold() const { return threshold_; }
  double previous_avg_rate() const { return previous_avg_rate_; }
  double decay() const { return decay_; }
  int64_t iterations_over_threshold() const { return iterations_over_threshold_; }
  // Over the threshold for at least 3 bucket changes and not falling fast.
  bool HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }

 private:
  double threshold_;
  int64_t bucket_width_ = kBucketWidth;
  int64_t starting_time_;
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int64_t iterations_over_threshold_ = 0;
};

// A detector for the threshold, created at `now`.
inline Detector New(double threshold, Time now) { return Detector(threshold, now); }

}  // namespace nv::analytics::ratedetector
