/*
 * Drives the process-wide digest settings through their setters and checks what the getters then
 * report: delimiter parsing, the two regexp settings, the length limit, the tag lists and the
 * global flags. The settings outlive a test body, so the fixture resets them after each test and
 * every test can assume the defaults at its start.
 */
#include "digest/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::digest {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
};

TEST_F(SettingsTest, Delimiters) {
  struct Case {
    std::string value;
    // A rejected value still yields the defaults "=" and " ", while an empty value is accepted and
    // yields neither. In "=:;," the first and third bytes are separators and the second and fourth
    // are splits; "=:=:" repeats both, and each is reported once.
    std::string err, string, separator, split;
  } cases[] = {
      {"=", "", "= ", "=", " "},
      {"=:;,", "", "=:;,", "=;", ":,"},
      {"=:=:", "", "=:=:", "=", ":"},
      {"abc", "invalid number of delimiters", "= ", "=", " "},
      {"abcde", "invalid number of delimiters", "= ", "=", " "},
      {"", "", "", "", ""},
      {":,", "", ":,", ":", ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh object per case, so the defaults seen after an error cannot come from an earlier
    // value.
    DelimitersType d;
    Error err = d.Set(c.value);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(err.ok(), c.err.empty());
    EXPECT_EQ(d.String(), c.string);
    EXPECT_EQ(d.GetSeparator(), c.separator);
    EXPECT_EQ(d.GetSplit(), c.split);
  }
}

TEST_F(SettingsTest, SettersReportExactErrors) {
  EXPECT_EQ(SetColumnStripRegexp("x", {"delete"}).message(), "unsupported verb: delete");
  Error bad = SetColumnStripRegexp("a(b", {"select"});
  EXPECT_EQ(bad.message(), "missing ): a(b");
  EXPECT_EQ(ColumnStripExpressions().select, nullptr);

  // An empty verb list applies the pattern to select, insert and update alike.
  EXPECT_TRUE(SetColumnStripRegexp(".", {}).ok());
  EXPECT_NE(ColumnStripExpressions().insert, nullptr);
  EXPECT_NE(ColumnStripExpressions().update, nullptr);
  // An empty pattern clears the expression of the named verb and leaves the others set.
  EXPECT_TRUE(SetColumnStripRegexp("", {"insert"}).ok());
  EXPECT_EQ(ColumnStripExpressions().insert, nullptr);
  EXPECT_NE(ColumnStripExpressions().select, nullptr);

  EXPECT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_TRUE(ProtectAll());
  // The failed call must also undo the protect-all state that "*" set just before.
  EXPECT_EQ(SetPreserveLiteralRegexp("[").message(), "missing ]: [");
  EXPECT_FALSE(ProtectAll());
  EXPECT_EQ(ProtectExpression(), nullptr);
}

TEST_F(SettingsTest, MaxDigestLengthClampAndTagLists) {
  struct Case {
    // Zero, negative and too large values all end up as the maximum, 65000.
    int in, want;
  } cases[] = {{0, 65000}, {-1, 65000}, {65001, 65000}, {1, 1}, {65000, 65000}, {100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    SetMaxDigestLength(c.in);
    EXPECT_EQ(MaxDigestLength(), c.want);
  }

  EXPECT_FALSE(TagAllowed("uuid"));
  EXPECT_TRUE(TagAllowed("app"));
  SetAllowlistedTags({"", "app"});
  EXPECT_TRUE(TagAllowed("app"));
  EXPECT_FALSE(TagAllowed("other"));
  // With the allow list empty the deny list decides again. Setting it replaces the default list,
  // which is why "uuid" is now accepted.
  SetAllowlistedTags({});
  SetDenylistedTags({"", "app"});
  EXPECT_TRUE(TagAllowed("uuid"));
  EXPECT_FALSE(TagAllowed("app"));
}

TEST_F(SettingsTest, GlobalFlagsStartAsMySQL) {
  EXPECT_EQ(GlobalFlags(), kFlagMySQL);
  SetGlobalFlags(kFlagMySQL | kFlagKeepHexInNames);
  EXPECT_EQ(GlobalFlags(), 0x10002u);
}

}  // namespace
}  // namespace nv::digest
