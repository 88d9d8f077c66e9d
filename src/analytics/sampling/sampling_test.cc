/*
 * Checks identifier parsing, list splitting, whitelist storage and the atomic switch. The first
 * two are table-driven: a loop runs each case through the same assertions and compares error
 * messages in full, so a change of wording fails here too. The whitelist tests use local objects,
 * which keeps the process-wide whitelist out of play.
 */
#include "analytics/sampling/sampling.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nv::analytics::sampling {
namespace {

TEST(ParseQueryID, DecimalThenHexadecimal) {
  struct Case {
    std::string text;
    // Compared only when error is empty; the failing cases leave it at 0.
    uint64_t want = 0;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"ff", 255, ""},                 // decimal fails, hexadecimal succeeds
      {"10", 10, ""},                  // decimal wins
      {"0", 0, ""},                    // decimal 0, read again as hexadecimal: still 0
      {"0000000000000010", 16, ""},    // 16 characters: always hexadecimal
      {"0000000000000abc", 2748, ""},  //
      {"1234567890123456", 0x1234567890123456, ""},
      {"FFFFFFFFFFFFFFFF", ~uint64_t{0}, ""},
      {"18446744073709551615", ~uint64_t{0}, ""},
      {"000000000000000000012", 12, ""},  // leading zeros, not 16 characters
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"12,13", 0, "strconv.ParseUint: parsing \"12,13\": invalid syntax"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {" 12", 0, "strconv.ParseUint: parsing \" 12\": invalid syntax"},
      {"0x10", 0, "strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"000000000000000g", 0, "strconv.ParseUint: parsing \"000000000000000g\": invalid syntax"},
      {"00000000000000010", 10, ""},  // 17 characters: decimal
      // Too large for decimal, and then too large for hexadecimal too.
      {"18446744073709551616", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"fffffffffffffffff", 0,
       "strconv.ParseUint: parsing \"fffffffffffffffff\": value out of range"},
      // The first fault from the left decides: an overflow before a bad character.
      {"fffffffffffffffffz", 0,
       "strconv.ParseUint: parsing \"fffffffffffffffffz\": value out of range"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so the trace is what tells which text failed.
    SCOPED_TRACE("text: \"" + c.text + "\"");
    auto got = ParseQueryID(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so value() is not reached on an error result; the cases
      // after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got.value();
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(SampleTextWhitelist, ListSplitsOnlyAtCommaSpace) {
  struct Case {
    std::string list;
    std::set<uint64_t> want;
    std::string error;
  };
  const Case cases[] = {
      {"12, 0000000000000abc", {12, 2748}, ""},
      {"7", {7}, ""},
      {"12,13", {}, "strconv.ParseUint: parsing \"12,13\": invalid syntax"},
      // The pieces before the bad one stay; the rest is ignored.
      {"1, 2,x, 3", {1}, "strconv.ParseUint: parsing \"2,x\": invalid syntax"},
      {"5, ", {5}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"ff,  1", {255}, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("list: \"" + c.list + "\"");
    // A new whitelist for each case, so identifiers added by an earlier list cannot satisfy a
    // later one.
    SampleTextWhitelist w;
    Error e = AddToSampleTextWhitelist(c.list, w);
    // A success must carry an empty message, which lets one comparison serve both outcomes.
    EXPECT_EQ(e.message(), c.error);
    // The probes hold every wanted identifier and also 2, 3 and 13, which no case wants: after "1,
    // 2,x, 3" only 1 may be present. A new case with another identifier has to extend this list,
    // or that identifier goes unchecked.
    for (uint64_t id : {1, 2, 3, 5, 7, 12, 13, 255, 2748}) {
      EXPECT_EQ(w.Get(id), c.want.count(id) == 1) << "id " << id;
    }
  }
}

TEST(SampleTextWhitelist, SetAndGet) {
  SampleTextWhitelist w;
  EXPECT_FALSE(w.Get(9));  // unknown
  w.Set(9, true);
  EXPECT_TRUE(w.Get(9));
  // Storing false keeps an entry in the map, yet it must read the same as an unknown identifier.
  w.Set(9, false);
  EXPECT_FALSE(w.Get(9));
}

TEST(AtomicBool, SetReturnsThePreviousValue) {
  AtomicBool b;
  EXPECT_FALSE(b.Get());
  EXPECT_FALSE(b.Set(true));
  EXPECT_TRUE(b.Get());
  // Setting the value it already has still reports true, so a caller can tell a real change from a
  // repeat.
  EXPECT_TRUE(b.Set(true));
  EXPECT_TRUE(b.Set(false));
  EXPECT_FALSE(b.Get());
}

}  // namespace
}  // namespace nv::analytics::sampling
