#include "config/parse_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/value.h"
#include "core/gofmt.h"

namespace nv::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseTextTest, SignedIntegers) {
  struct Case {
    const char* text;
    int bits;
    int64_t want;
    const char* error;  // nullptr: none
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseInt(c.text, c.bits);
    EXPECT_EQ(p.value, c.want);
    EXPECT_EQ(p.error.message(), c.error ? c.error : "");
    EXPECT_EQ(p.error.ok(), c.error == nullptr);
  }
}

TEST(ParseTextTest, UnsignedIntegersRefuseSigns) {
  EXPECT_EQ(ParseUint("18446744073709551615", 64).value, std::numeric_limits<uint64_t>::max());
  auto over = ParseUint("18446744073709551616", 64);
  EXPECT_EQ(over.value, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(over.error.message(), kRangeError);
  EXPECT_EQ(ParseUint("-1", 64).error.message(), kParseError);
  EXPECT_EQ(ParseUint("+1", 64).error.message(), kParseError);
  EXPECT_EQ(ParseUint("0xff", 8).value, 255u);
  EXPECT_EQ(ParseUint("256", 8).error.message(), kRangeError);
}

TEST(ParseTextTest, FloatsAndBooleans) {
  EXPECT_EQ(ParseFloat("1.5e-05").value, 1.5e-05);
  EXPECT_EQ(ParseFloat("-0.25").value, -0.25);
  EXPECT_TRUE(std::isinf(ParseFloat("1e400").value));
  EXPECT_EQ(ParseFloat("1e400").error.message(), kRangeError);
  EXPECT_TRUE(ParseFloat("1e-400").error.ok());  // underflow rounds to zero without an error
  for (const char* bad : {"", " 1", "1.5x", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseFloat(bad).error.message(), kParseError);
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(ParseBool(t).value);
    EXPECT_TRUE(ParseBool(t).error.ok());
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(ParseBool(f).value);
    EXPECT_TRUE(ParseBool(f).error.ok());
  }
  for (const char* bad : {"yes", "tRUE", "", "2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseBool(bad).error.message(), kParseError);
  }
}

TEST(ParseTextTest, DurationsParseAndRenderInTheSameNotation) {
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
    auto p = ParseDuration(c.text);
    EXPECT_TRUE(p.error.ok()) << p.error.message();
    EXPECT_EQ(p.value, c.want);
    EXPECT_EQ(FormatDuration(p.value), c.rendered);
  }
  for (const char* bad :
       {"", "1", "1x", "s", ".s", "1h-5m", "2562047h47m16.854775808s", "9999999999999999999h"}) {
    SCOPED_TRACE(bad);
    auto p = ParseDuration(bad);
    EXPECT_FALSE(p.error.ok());
    EXPECT_EQ(p.value, std::chrono::nanoseconds(0));
  }
  EXPECT_EQ(ParseDuration("1").error.message(), "time: missing unit in duration \"1\"");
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
  EXPECT_EQ(dv.Set("5 s").message(), kParseError);
  EXPECT_EQ(d, 0ns);
}

}  // namespace
}  // namespace nv::config
