// Exponentially weighted moving averages. SimpleEWMA has the fixed decay of an age of 30;
// VariableEWMA takes its decay from the age and reads 0 until it has seen more than 10
// samples. Not thread-safe: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>

namespace nv::stats {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / (30.0 + 1.0);
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;
  explicit VariableEWMA(double age) : decay_(2.0 / (age + 1.0)) {}
  void Add(double value) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// A SimpleEWMA when the age is exactly 30, else a VariableEWMA of that age.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace nv::stats
