/*
 * Checks both averages against blends worked out by hand, and the factory's choice of type by age.
 */
#include "stats/ewma.h"

#include <gtest/gtest.h>

namespace nv::stats {
namespace {

TEST(SimpleEWMA, FirstValueThenBlend) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  // 20 * 2/31 + 10 * 29/31 = 330/31, about 10.65.
  e.Add(20);
  EXPECT_DOUBLE_EQ(e.Value(), 10 * (1 - 2.0 / 31) + 20 * (2.0 / 31));
}

TEST(VariableEWMA, ReadsZeroDuringWarmupThenBlendsMean) {
  VariableEWMA e(5);  // decay 2/6
  for (int i = 1; i <= 10; i++) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after sample " << i;
  }
  // Samples 1 to 10 sum to 55, so the seed is 5.5 and this one gives 100/3 + 5.5 * 2/3 = 37.
  e.Add(100);
  double mean = 5.5, decay = 2.0 / 6;
  EXPECT_DOUBLE_EQ(e.Value(), 100 * decay + mean * (1 - decay));
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), (100 * decay + mean * (1 - decay)) * (1 - decay));
}

TEST(NewMovingAverage, AgeThirtyIsSimple) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(5).get()), nullptr);
}

}  // namespace
}  // namespace nv::stats
