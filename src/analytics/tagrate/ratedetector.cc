/*
 * Folds increments into per-bucket averages as they arrive, with no timer: a bucket is closed only
 * by the first increment that lands in a different one. Until then the averages and the threshold
 * count stay as they were.
 */
#include "analytics/tagrate/ratedetector.h"

#include <chrono>

namespace nv::analytics::ratedetector {
namespace {

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Floor division, so that times before 1970 still fall into consistent buckets.
int64_t Bucket(int64_t s, int64_t width) {
  // Division truncates toward zero, so -1 / 90 gives 0 and is lowered to -1, while -90 divides
  // evenly and stays -1.
  int64_t q = s / width;
  return (s % width != 0 && s < 0) ? q - 1 : q;
}

}  // namespace

Detector::Detector(double threshold, Time now)
    : threshold_(threshold), starting_time_(UnixSeconds(now)) {}

void Detector::Inc(Time t, double x) {
  const int64_t s = UnixSeconds(t);
  if (Bucket(s, bucket_width_) != Bucket(current_time_, bucket_width_)) {
    // This must run before the average is replaced: it tests the bucket before the one just ended,
    // so the count lags by one change.
    if (previous_avg_rate_ >= threshold_) {
      iterations_over_threshold_++;
    } else {
      iterations_over_threshold_ = 0;
    }
    const double avg = num_seconds_ == 0 ? 0 : current_value_ / num_seconds_;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += x;
  // Increments at seconds 5, 5 and 9 count as two seconds, so idle seconds do not dilute the
  // average.
  if (s > current_time_) num_seconds_ += 1;
  current_time_ = s;
}

bool Detector::Primed(Time now) const {
  const int64_t elapsed = UnixSeconds(now) - starting_time_;
  const int64_t b = elapsed < 0 ? 0 : elapsed / bucket_width_;
  return b >= 2 && (b >= 4 || iterations_over_threshold_ == 0);
}

}  // namespace nv::analytics::ratedetector
