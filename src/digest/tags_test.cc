/*
 * Checks tag extraction and comment collection through the public Digester instead of calling the
 * tag functions directly, so the tests also cover the way comments are met while a statement is
 * digested. Delimiters and tag lists are process-wide, so the fixture resets them after each test.
 */
#include "digest/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digester.h"
#include "digest/settings.h"

namespace nv::digest {
namespace {

class TagsTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }

  // Copies the tags into a vector of its own, so the result does not depend on how long the view
  // stays valid.
  std::vector<Tag> TagsOf(const std::string& text) {
    DigestView v = d_.DigestWithFlags(text, kFlagMySQL);
    return std::vector<Tag>(v.tags.begin(), v.tags.end());
  }
  // Shared by all cases of a test, so tags or comments left over from one statement would show up
  // in the next.
  Digester d_;
};

TEST_F(TagsTest, ExtractsNormalisedTagsInOrder) {
  struct Case {
    std::string text;
    // Expected tags are in order of appearance, and a repeated name keeps both entries. Comments
    // inside IN and VALUES lists must yield their tags too.
    std::vector<Tag> want;
  } cases[] = {
      {"/* app=Billing-API user='Bob' */ select 1", {{"app", "billing_api"}, {"user", "bob"}}},
      {"select 1 /*nvopts=sampleexplain*/", {{"nvopts", "sampleexplain"}}},
      {"/* uuid=123 app=x */ select 1", {{"app", "x"}}},  // default deny list
      {"/* a==b c=d */ select 1", {{"c", "d"}}},
      {"/* [k=v] */ select 1", {{"k", "v"}}},
      {"/*a=*/ select 1", {}},  // body of 2 bytes
      {"/* =x k= */ select 1", {}},
      {"/* k=\"'`v`'\" */ select 1", {{"k", "v"}}},
      {"/* k='' j=x */ select 1", {{"j", "x"}}},
      {"/* My.Key=V1 My.Key=V2 */ select 1", {{"my_key", "v1"}, {"my_key", "v2"}}},
      {"select a from t where x in (1 /* in=list */, 2)", {{"in", "list"}}},
      {"insert into t values (1 /* row=list */)", {{"row", "list"}}},
      {"/* unterminated k=v", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TagsOf(c.text), c.want);
  }
}

TEST_F(TagsTest, AllowListOverridesDenyList) {
  SetAllowlistedTags({"app"});
  // "app" is on both lists and still passes; "uuid" and "other" fail because a non-empty allow
  // list admits nothing else.
  SetDenylistedTags({"app"});
  std::vector<Tag> want = {{"app", "x"}};
  EXPECT_EQ(TagsOf("/* uuid=1 app=x other=y */ select 1"), want);
}

TEST_F(TagsTest, DelimitersAndOverride) {
  DelimitersType d;
  // Gives separators "=" and ";" with splits ":" and ",", so the text below holds the pairs a=1,
  // b;2 and c=3.
  ASSERT_TRUE(d.Set("=:;,").ok());
  SetTagDelimiters(d);
  std::vector<Tag> want = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(TagsOf("/* a=1:b;2,c=3 */ select 1"), want);

  // An empty delimiters value means no separator, hence no tags.
  ASSERT_TRUE(d.Set("").ok());
  SetTagDelimiters(d);
  EXPECT_TRUE(TagsOf("/* a=1 */ select 1").empty());

  // The configured delimiters still have no separator here, so both tags can only come from the
  // override, with ':' separating and ',' splitting.
  std::vector<std::string> override = {"", ":,"};
  DigestView v = d_.DigestWithFlags("/* a:1,b:2 */ select 1", kFlagMySQL, override);
  std::vector<Tag> got(v.tags.begin(), v.tags.end());
  std::vector<Tag> want_override = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(got, want_override);
}

TEST_F(TagsTest, CollectsCommentText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"/*first*/ select /*second*/ 1", "/* first second */"},
      {"/* first */ select /* second */ 1", "/*  first  second */"},
      {"select 1 /**/", ""},
      {"select 1 /* open", "/*  open */"},
      {"select 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DigestView v = d_.DigestWithFlags(c.text, kFlagMySQL | kFlagCollectComments);
    EXPECT_EQ(v.comments, c.want);
    // Collecting comments must not change the digest itself.
    EXPECT_EQ(v.digest, "select ?");
  }
  EXPECT_EQ(d_.DigestWithFlags("/* x */ select 1", kFlagMySQL).comments, "");
}

}  // namespace
}  // namespace nv::digest
