#include "digest/escaped_line.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::digest {
namespace {

TEST(EscapedLineTest, DecodesLeftToRight) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\\\nb", "a\\nb"},  // "\\" first, then a plain n
      {"a\\nb\\rc", "a\nb\rc"},
      {"a\\tb", "a\\tb"},
      {"end\\", "end\\"},
      {"", ""},
      {"plain text", "plain text"},
      {"\\n\\n", "\n\n"},               // no escape; escapes back to back
      {"\\\\\\", "\\\\"},               // "\\" then a lone backslash
      {"x\\q\\\\y\\rz", "x\\q\\y\rz"},  // unknown escape between known ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    UnescapeLine(&s);
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace nv::digest
