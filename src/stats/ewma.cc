/*
 * Blends each new sample into a running average by its decay, seeded by the first value or a
 * warm-up mean.
 */
#include "stats/ewma.h"

namespace nv::stats {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    count_++;
    return;
  }
  // Sample 11 lands here: the sum becomes the mean, then this sample is blended in.
  if (count_ == kWarmupSamples) {
    value_ = value_ / kWarmupSamples;
    count_++;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace nv::stats
