/*
 * Runs both name helpers over tables of inputs and expected outputs, including empty input and
 * runs of separators.
 */
#include "telemetry/metric_name.h"

#include <gtest/gtest.h>

namespace nv::telemetry {
namespace {

// The two bytes of the accented letter and the space after it collapse into one '_'. "___" comes
// out empty because '_' is not written while the output is empty.
TEST(MetricNameTest, ScrubMetricNameComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Foo.Bar--baz", "foo_bar_baz"},
      {"..x", "x"},
      {"x.", "x_"},
      {"", ""},
      {"___", ""},
      {"a__b", "a_b"},
      {"Q?2 z", "q?2_z"},
      {"caf\xc3\xa9 bar", "caf_bar"},  // bytes of a non-ASCII character
      {"nv-vitess-metrics", "nv_vitess_metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

TEST(MetricNameTest, DigestNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tbl_2024_05", "tbl_?_?"}, {"123", "?"}, {"a1b22c333", "a?b?c?"},
      {"no digits", "no digits"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DigestNumbers(c.in), c.want);
  }
}

}  // namespace
}  // namespace nv::telemetry
