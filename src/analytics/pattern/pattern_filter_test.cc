#include "analytics/pattern/pattern_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::analytics::pattern {
namespace {

TEST(PatternFilterTest, CanSampleAppliesBlacklistBeforeWhitelist) {
  struct Case {
    const char* whitelist;
    const char* blacklist;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"", "", "select 1", true},
      {"", "", "", true},
      // Both lists match anywhere in the text, not only at its start.
      {"orders", "", "select * from orders where id = 1", true},
      {"orders", "", "select * from users", false},
      {"", "password", "update users set password = 'x'", false},
      {"", "password", "select 1", true},
      // The blacklist wins over a matching whitelist.
      {"users", "password", "select password from users", false},
      {"users", "password", "select name from users", true},
      {"^select", "", "  select 1", false},
      {"(?i)SELECT", "", "select 1", true},
      // An empty whitelist match still counts as a match.
      {"x*", "", "select 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("white=") + c.whitelist + " black=" + c.blacklist + " text=" + c.text);
    auto filter = New(c.whitelist, c.blacklist);
    ASSERT_TRUE(filter.has_value()) << filter.error().message();
    EXPECT_EQ(filter->CanSample(c.text), c.want);
  }
}

TEST(PatternFilterTest, CanSampleHandlesBinaryText) {
  auto filter = New("", "b\\x00c");
  ASSERT_TRUE(filter.has_value());
  EXPECT_FALSE(filter->CanSample(std::string("ab\0cd", 5)));
  EXPECT_TRUE(filter->CanSample(std::string("ab\0", 3)));
}

TEST(PatternFilterTest, NewReportsWhichPatternFailed) {
  struct Case {
    const char* whitelist;
    const char* blacklist;
    const char* want;
  };
  const Case cases[] = {
      {"a(b", "", "Invalid whitelist pattern: missing ): a(b"},
      {"ok", "[z-a]", "Invalid blacklist pattern: invalid character class range: z-a"},
      // The whitelist is checked first when both are broken.
      {"*", "(", "Invalid whitelist pattern: no argument for repetition operator: *"},
      // Perl-style named groups are not RE2 syntax.
      {"", "(?<n>x)", "Invalid blacklist pattern: invalid perl operator: (?<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("white=") + c.whitelist + " black=" + c.blacklist);
    auto filter = New(c.whitelist, c.blacklist);
    ASSERT_FALSE(filter.has_value());
    EXPECT_EQ(filter.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nv::analytics::pattern
