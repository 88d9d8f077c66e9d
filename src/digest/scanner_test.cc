/*
 * Pins down the scanners' exact byte counts, mostly through tables of input and expected result.
 * The in-place functions are also checked for the text they leave behind, since callers depend on
 * both.
 */
#include "digest/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::digest {
namespace {

// The bytes above 0x7f are negative where char is signed, so the '\xa0' check also covers how In
// turns a char into a table index.
TEST(CharClassTest, TablesHoldExactlyTheirMembers) {
  EXPECT_TRUE(In(kSpaceSet, '\0'));
  EXPECT_TRUE(In(kSpaceSet, ' '));
  EXPECT_TRUE(In(kSpaceSet, '\x1f'));
  EXPECT_TRUE(In(kSpaceSet, '\xa0'));
  EXPECT_FALSE(In(kSpaceSet, '!'));
  EXPECT_FALSE(In(kSpaceSet, '\x7f'));
  int row_end = 0;
  // Counting the members catches a byte added to or lost from the table that single lookups would
  // miss.
  for (int c = 0; c < 256; c++) row_end += kRowEndSet[c];
  EXPECT_EQ(row_end, 75);
  EXPECT_TRUE(In(kWordSet, '_'));
  EXPECT_FALSE(In(kAlphanumericSet, '_'));
  EXPECT_FALSE(In(kHexLetterSet, 'g'));
}

// Each row gives the quote to look for, the alternate quote (0 for none) and the length expected,
// which includes the quotes and any joined literals.
TEST(ScannerTest, SkipStringliteral) {
  struct Case {
    std::string text;
    char quote, alt;
    bool doubled;
    size_t want;
  } cases[] = {
      {"'it''s'", '\'', 0, false, 7},             // doubled quote read as an adjacent literal
      {"'a\\'b'", '\'', 0, false, 6},             // odd backslash run escapes
      {"'a\\\\'", '\'', 0, false, 5},             // even run does not
      {"'abc", '\'', 0, false, 4},                // unterminated: rest of the slice
      {"'a' 'b' x", '\'', 0, false, 7},           // adjacent literal after spaces
      {"'a' \"b\" x", '\'', '"', false, 7},       // adjacent in the alternate quote
      {"'a' \"b\" x", '\'', 0, false, 3},         // no alternate: stops at the first literal
      {"'a' \"b\" 'c' x", '\'', '"', false, 11},  // quotes alternate, each swap
      {"'a'   ", '\'', 0, false, 3},
      {"''", '\'', 0, false, 2},
      {"'", '\'', 0, false, 1},
      {"'x''y'", '\'', 0, true, 6},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, as all rows share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SkipStringliteral(c.text, c.quote, c.alt, c.doubled), c.want);
  }
}

// The second column is the digest written so far. It matters for a leading point: ".5" is refused
// after "select t", where it would qualify a name, but gives 2 after "x=".
TEST(ScannerTest, SkipNumberLiteral) {
  struct Case {
    std::string text, digest;
    size_t want;
  } cases[] = {
      {"-1.5e+3,", "", 7}, {".5", "select t", 0}, {".5", "x=", 2}, {"0x1F)", "", 4},
      {"12ab", "", 0},     {"123abc", "", 0},     {"1e5x", "", 0}, {"0xfg", "", 0},
      {"1e", "", 2},       {"1.", "", 2},         {"+", "", 0},    {".", "", 0},
      {"0b101 ", "", 5},   {"-.5", "a?", 3},      {".5", "a?", 0}, {"7", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " after " + c.digest);
    EXPECT_EQ(SkipNumberLiteral(c.text, c.digest), c.want);
  }
}

TEST(ScannerTest, HexLookaheadAndSuffix) {
  // The letters must lead directly to a digit: "dx1" fails at "x", and "1" has no letter in front.
  EXPECT_TRUE(HexLookahead("dead1"));
  EXPECT_FALSE(HexLookahead("dx1"));
  EXPECT_FALSE(HexLookahead("1"));
  EXPECT_FALSE(HexLookahead(""));
  EXPECT_FALSE(HexLookahead("abc"));
  // The "?" counts as part of the suffix, so "ab?" gives 3 and the underscore ends it.
  EXPECT_EQ(SkipHexLiteralSuffix("user_ab?"), 3u);
  EXPECT_EQ(SkipHexLiteralSuffix("xyz"), 0u);
  EXPECT_EQ(SkipWord("a$b c"), 3u);
  EXPECT_EQ(SkipWord("$ab"), 0u);
  // The order of bytes in the set does not matter; the result is the first position in the text.
  EXPECT_EQ(IndexBytes("abc=d", "=:"), 3);
  EXPECT_EQ(IndexBytes("abc", "=:"), -1);
}

TEST(ScannerTest, SkipWordPlusRewritesInPlace) {
  std::string s = "AbC:x=9 rest";
  WordScan r = SkipWordPlus(s.data(), s.size());
  // The space at 7 stops the scan, so " rest" keeps its bytes.
  EXPECT_EQ(r.length, 7u);
  EXPECT_EQ(r.first_digit, 6);
  EXPECT_EQ(r.hex_start, 6);  // 'x' broke the run that began at 0
  EXPECT_EQ(s, "abc_x_9 rest");
}

// The flag selects between cleaning a whole value and cutting off its variable part, so similar
// words have quite different results.
TEST(ScannerTest, DigestValue) {
  struct Case {
    std::string in;
    bool cut;
    std::string want;
  } cases[] = {
      {"My App/1.0", false, "my_app_1_0"},
      {"--x--", false, "x_"},
      {"Billing-API", false, "billing_api"},
      {"user_123", true, "user_"},
      {"abc123", true, ""},
      {"name", true, "name"},
      {"a", true, "a"},
      {"123", true, ""},
      {"order_deadbeef", true, "order_"},  // long hex run after a name
      {"cafe", true, ""},                  // all hex, longer than 3 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The row is const and the function writes in place, so it works on a copy, which is then
    // shortened to the returned length.
    std::string s = c.in;
    s.resize(DigestValue(s.data(), s.size(), c.cut));
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace nv::digest
