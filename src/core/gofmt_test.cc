#include "core/gofmt.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace nv {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
  std::vector<std::string> list = {"a", "b c"};
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", m), "map[a:2 b:1]"},
      {Sprintf("%#v", list), "[]string{\"a\", \"b c\"}"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "\x01\x7f\xff\u00e9"), "\"\\x01\\x7f\\xff\u00e9\""},
      {Sprintf("%+q", "\u00e9\U0001f600"), "\"\\u00e9\\U0001f600\""},
      {Sprintf("%016x", uint64_t{0x86a4fd498c70095e}), "86a4fd498c70095e"},
      {Sprintf("%016x", uint64_t{1}), "0000000000000001"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%T %T %T", 1, "s", 2.5), "int string float64"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456.7), "123456.7"},
      {Sprintf("%v", 1e-05), "1e-05"},
      {Sprintf("%v", -2.5e-07), "-2.5e-07"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 5500ms), "5.5s"},
      {Sprintf("%v", 90min), "1h30m0s"},
      {Sprintf("%v", 1500ns), "1.5\u00b5s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("100%%"), "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprint, SpacesOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b");
}

}  // namespace
}  // namespace nv
