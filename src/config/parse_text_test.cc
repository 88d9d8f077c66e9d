/*
 * Checks the text parsers from tables whose rows pair a text with the expected value and the
 * expected error or rendering. Stored values are compared after failures as well as successes,
 * because callers rely on both. The last test carries the same rule one layer up, to the value
 * objects. Durations are checked through the core parser together with its formatter.
 */
#include "config/parse_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "config/value.h"
#include "core/duration.h"
#include "core/gofmt.h"

namespace nv::config {
namespace {

using namespace std::chrono_literals;

// One case of an integer parser: the text, the width, the value stored and the error.
template <class T>
struct IntCase {
  const char* text;
  int bits;
  T want;
  const char* error;  // nullptr: none
};

// Runs the cases through `parse`, which starts from a value that no case expects.
template <class T, class Parse>
void CheckIntCases(const std::vector<IntCase<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    T v = 12345;
    Error err = parse(c.text, c.bits, &v);
    EXPECT_EQ(v, c.want);
    // An expected nullptr stands for success, whose message must be empty; ok() is checked apart
    // from the text.
    EXPECT_EQ(err.message(), c.error ? c.error : "");
    EXPECT_EQ(err.ok(), c.error == nullptr);
  }
}

TEST(ParseTextTest, SignedIntegers) {
  // Rows at the edges show the clamping: at 32 bits "2147483648" is stored as 2147483647 with a
  // range error, while "-2147483648" fits, since the negative side reaches one further. Text that
  // is no number stores 0, and "08" is refused because its leading zero selects octal.
  CheckIntCases<int64_t>(
      {
          {"42", 64, 42, nullptr},
          {"-42", 64, -42, nullptr},
          {"+7", 64, 7, nullptr},
          {"0x1F", 64, 31, nullptr},
          {"-0X10", 64, -16, nullptr},
          {"0o17", 64, 15, nullptr},
          {"017", 64, 15, nullptr},
          {"0b101", 64, 5, nullptr},
          {"0", 64, 0, nullptr},
          {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), nullptr},
          {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), nullptr},
          {"9223372036854775808", 64, std::numeric_limits<int64_t>::max(), kRangeError},
          {"-99999999999999999999", 64, std::numeric_limits<int64_t>::min(), kRangeError},
          {"2147483648", 32, 2147483647, kRangeError},
          {"-2147483648", 32, -2147483648LL, nullptr},
          {"1e+06", 64, 0, kParseError},
          {"", 64, 0, kParseError},
          {"-", 64, 0, kParseError},
          {"0x", 64, 0, kParseError},
          {"08", 64, 0, kParseError},
          {"12abc", 64, 0, kParseError},
          {" 1", 64, 0, kParseError},
          {"1_000", 64, 0, kParseError},
      },
      ParseInt);
}

TEST(ParseTextTest, UnsignedIntegersRefuseSigns) {
  // A sign is no digit in any base, so "-1" and "+1" are parse errors, not clamped values. At 8
  // bits "0xff" is the largest value, and "256" comes back as 255 with a range error.
  CheckIntCases<uint64_t>(
      {
          {"18446744073709551615", 64, std::numeric_limits<uint64_t>::max(), nullptr},
          {"18446744073709551616", 64, std::numeric_limits<uint64_t>::max(), kRangeError},
          {"-1", 64, 0, kParseError},
          {"+1", 64, 0, kParseError},
          {"0xff", 8, 255, nullptr},
          {"256", 8, 255, kRangeError},
      },
      ParseUint);
}

TEST(ParseTextTest, FloatsAndBooleans) {
  double f = 7;
  EXPECT_TRUE(ParseFloat("1.5e-05", &f).ok());
  EXPECT_EQ(f, 1.5e-05);
  EXPECT_TRUE(ParseFloat("-0.25", &f).ok());
  EXPECT_EQ(f, -0.25);
  EXPECT_EQ(ParseFloat("1e400", &f).message(), kRangeError);
  EXPECT_TRUE(std::isinf(f));
  EXPECT_TRUE(ParseFloat("1e-400", &f).ok());  // underflow rounds to zero without an error
  for (const char* bad : {"", " 1", "1.5x", "abc"}) {
    SCOPED_TRACE(bad);
    // Preset to 7 so that the zero below proves the failed parse stored it.
    f = 7;
    EXPECT_EQ(ParseFloat(bad, &f).message(), kParseError);
    EXPECT_EQ(f, 0);
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    bool b = false;
    EXPECT_TRUE(ParseBool(t, &b).ok());
    EXPECT_TRUE(b);
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(text);
    bool b = true;
    EXPECT_TRUE(ParseBool(text, &b).ok());
    EXPECT_FALSE(b);
  }
  for (const char* bad : {"yes", "tRUE", "", "2"}) {
    SCOPED_TRACE(bad);
    bool b = true;
    EXPECT_EQ(ParseBool(bad, &b).message(), kParseError);
    EXPECT_FALSE(b);
  }
}

TEST(ParseTextTest, DurationsParseAndRenderInTheSameNotation) {
  // The rendering need not repeat the input: "1.5h" is 90 minutes and comes back as "1h30m0s", and
  // "1us" comes back with the micro sign, written here as its two UTF-8 bytes.
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    const char* rendered;
  } cases[] = {
      {"1h30m", 90min, "1h30m0s"},
      {"300ms", 300ms, "300ms"},
      {"1m30s", 90s, "1m30s"},
      {"1.5h", 90min, "1h30m0s"},
      {"2m", 2min, "2m0s"},
      {"-1.5s", -1500ms, "-1.5s"},
      {"1us", 1us, "1\xC2\xB5s"},
      {"1\xC2\xB5s", 1us, "1\xC2\xB5s"},
      {"10ns", 10ns, "10ns"},
      {"0", 0ns, "0s"},
      {".5s", 500ms, "500ms"},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = nv::ParseDuration(c.text);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(*p, c.want);
    EXPECT_EQ(FormatDuration(*p), c.rendered);
  }
  // The longest duration above is 9223372036854775807 ns, the int64_t maximum; one nanosecond more
  // must be refused, not wrapped. A bare "1" fails for want of a unit although "0" is accepted.
  for (const char* bad :
       {"", "1", "1x", "s", ".s", "1h-5m", "2562047h47m16.854775808s", "9999999999999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(nv::ParseDuration(bad).has_value());
  }
  EXPECT_EQ(nv::ParseDuration("1").error().message(), "time: missing unit in duration \"1\"");
}

TEST(ParseTextTest, FailedSetStoresTheParsersValue) {
  // The value objects store what the parser produced even on failure; the configuration
  // decides whether to keep it.
  int64_t n = 5;
  IntValue<int64_t> iv(&n);
  EXPECT_EQ(iv.Set("99999999999999999999").message(), kRangeError);
  EXPECT_EQ(n, std::numeric_limits<int64_t>::max());
  bool b = true;
  BoolValue bv(&b);
  EXPECT_EQ(bv.Set("maybe").message(), kParseError);
  EXPECT_FALSE(b);
  std::chrono::nanoseconds d = 5s;
  DurationValue<std::chrono::nanoseconds> dv(&d);
  // The stored 5s gives way to zero, and the error is the short option text, not the duration
  // parser's own message.
  EXPECT_EQ(dv.Set("5 s").message(), kParseError);
  EXPECT_EQ(d, 0ns);
}

}  // namespace
}  // namespace nv::config
