/*
 * Checks duration parsing through the prof wrapper: one table of accepted texts with their values,
 * one of rejected texts with the exact message.
 */
#include "telemetry/prof/duration.h"

#include <gtest/gtest.h>

namespace nv::telemetry::prof {
namespace {

using namespace std::chrono_literals;

// Components add up, so "2h45m0.5s" is 2 h + 45 min + 500 ms. The bytes c2 b5 are the UTF-8 micro
// sign, which makes that text equal to "1us".
TEST(ParseDurationTest, Values) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"30s", 30s},        {"1m30s", 90s}, {"1.5h", 90min}, {"300ms", 300ms},
      {"-2s", -2s},        {"+5m", 5min},  {"0", 0s},       {"1us", 1us},
      {"1\xc2\xb5s", 1us}, {"10ns", 10ns}, {".5s", 500ms},  {"2h45m0.5s", 2h + 45min + 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

// "99999999999h" is well formed but comes to about 3.6e23 ns, beyond 64 bits, and is reported as
// invalid.
TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nv::telemetry::prof
