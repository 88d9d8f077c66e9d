/*
 * Table-driven checks of parsing, padding and ordering, plus a read of the kernel release from a
 * throw-away tree. The cases concentrate on the edges: missing, empty, surplus and oversized
 * numbers.
 */
#include "procinspect/version.h"

#include <gtest/gtest.h>

#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

// The error quotes the text after the cut, so "linux-5", cut at its first character, reports an
// empty string. "5.15." fails because the dot leaves an empty third part, while "4.19" has no
// third part and gets 0.
TEST(NewGeneric, ReadsReleaseTexts) {
  struct Case {
    const char* text;
    const char* want;  // version text, or the error text
    bool ok;
  } cases[] = {
      {"5.15.0-1051-aws", "5.15.0", true},
      {"6", "6.0.0", true},
      {"3.10.0-1160.el7.x86_64", "3.10.0", true},
      {"2.6.32-754.el6.x86_64", "2.6.32", true},
      {"4.19", "4.19.0", true},
      {"1.2.3.4", "1.2.3", true},  // parts after the third are not looked at
      {"5.15.", "invalid version string '5.15.'", false},
      {"9999.0.10000", "invalid version string '9999.0.10000'", false},
      {"99999999999999999999", "invalid version string '99999999999999999999'", false},
      {"", "invalid version string ''", false},
      {"linux-5", "invalid version string ''", false},
      {"5..1-rc", "invalid version string '5..1'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewGeneric(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << v.error().message();
    // The assertion above has stopped the test on a mismatch, so the side read here is the one
    // that v holds.
    EXPECT_EQ(c.ok ? v->text : v.error().message(), c.want);
  }
}

TEST(Version, PaddedWidensEveryNumberAndZeroesAfterAFault) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"5.15.0", 4, "0005.0015.0000"},  {"5.15.0", 0, "0005.0015.0000"},  // below 1 means 4
      {"5.15.0", -3, "0005.0015.0000"}, {"5.15.0", 2, "05.15.00"},
      {"1234.5.6", 2, "1234.05.06"},   // wider numbers are not cut
      {"5.x.7", 4, "0005.0000.0000"},  // numbers after a fault count as 0
      {"5.15", 4, "0005.0015.0000"},    {"10000.1.1", 4, "0000.0000.0000"},
      {"", 4, "0000.0000.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    // Builds the Version directly, since NewGeneric would refuse some of these texts, such as the
    // empty one.
    EXPECT_EQ(Version{c.text}.Padded(c.width), c.want);
  }
}

// As plain text "10.0.0" sorts below "9.9.9"; padded, 0010 is above 0009. That pair is tried both
// ways round to check the sign.
TEST(Compare, OrdersNumericallyNotByText) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"10.0.0", "9.9.9", 1},  {"9.9.9", "10.0.0", -1}, {"3.0.0", "3.0.0", 0},
      {"2.6.32", "3.0.0", -1}, {"3.10.0", "3.0.0", 1},  {"3.0.10", "3.0.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(Version{c.a}, Version{c.b}), c.want);
  }
}

TEST(GetOsRelease, FirstLineOfTheReleaseFile) {
  testing::ProcTree tree;
  tree.File("sys/kernel/osrelease", "6.1.0-13-amd64\nsecond line\n");
  auto release = GetOsRelease(tree.root());
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(*release, "6.1.0-13-amd64");

  // A second tree without the file shows that the open error reaches the caller with its path.
  testing::ProcTree empty;
  auto missing = GetOsRelease(empty.root());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + empty.root() + "/sys/kernel/osrelease: No such file or directory");
}

}  // namespace
}  // namespace nv::procinspect
