/*
 * Checks ParseDuration with two tables, one of accepted texts with their nanosecond counts and one
 * of rejected texts with their exact messages. Both loops name the current input in failures and
 * check which kind of result came back before reading the value or the error.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nv {
namespace {

// Expected values and texts are those of Go's time.ParseDuration for the same input.
TEST(ParseDurationTest, ValuesAsGoReadsThem) {
  // The count is compared exactly, so rounding shows up. For the long run of 3s the parser keeps
  // nineteen digits, and the float64 product with an hour still has to come out at
  // 1'200'000'000'000, not one less.
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1\xCE\xBCs", 1'000},
      {"100.00100s", 100'001'000'000},
      {"1.004s", 1'004'000'000},
      // A fraction adds its float64 product with the unit, cut toward zero (not rounded).
      {"1.0000000005s", 1'000'000'000},
      {"1.9999999999s", 1'999'999'999},
      {"0.0000000009s", 0},
      {"0.3333333333333333333333h", 1'200'000'000'000},
      // Fraction digits past the int64 range are consumed and ignored.
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"0.9223372036854775807h", 3'320'413'933'267},
      {"1.9223372036854775808h", 6'920'413'933'267},
      {"5m0.123456789012345678901234567890s", 300'123'456'789},
      // The ends of the range.
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message below, as the rows share the same assertion lines.
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // Fatal, because the next line dereferences the result; a failure here ends the test, leaving
    // later rows unchecked.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->count(), c.want);
  }
}

TEST(ParseDurationTest, ErrorsAsGoWordsThem) {
  // A unit runs up to the next digit or point, hence "h-" in "1h-5m". In "1.1.1s" the second point
  // follows a complete number directly, so the unit is missing. Some literals are split after a
  // hex escape because \x takes in every hex digit that follows: "\xff" and "ff" must stay apart.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.1.1s", "time: missing unit in duration \"1.1.1s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      // Quoting: '"' and '\' backslashed, bytes below space and non-ASCII as \xNN, DEL as is.
      {"1\"s", "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"1\\s", "time: unknown unit \"\\\\s\" in duration \"1\\\\s\""},
      {"1\x7f"
       "s",
       "time: unknown unit \"\x7f"
       "s\" in duration \"1\x7f"
       "s\""},
      {"1\xC2\xB5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"hello \xff"
       "ff\t",
       "time: invalid duration \"hello \\xffff\\x09\""},
      {"\xEF\xBF\xBD", "time: invalid duration \"\\xef\\xbf\\xbd\""},
      // Out of range.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"12345678901234567890.5ns", "time: invalid duration \"12345678901234567890.5ns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // Fatal too: error() may be read only when there is no value.
    ASSERT_FALSE(d.has_value());
    // Compares the whole text, so a change of wording or quoting fails here.
    EXPECT_EQ(d.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nv
