/*
 * Runs whole statements through a Digester with column stripping switched on and compares the
 * resulting digests. The pattern and the verbs are process-wide settings, so each test sets its
 * own and the fixture resets them afterwards. Some cases turn on the length of the list, others on
 * nesting, on statement boundaries or on a pattern that does not match.
 */
#include "digest/column_strip.h"

#include <gtest/gtest.h>

#include <string>

#include "digest/digester.h"

namespace nv::digest {
namespace {

class ColumnStripTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
  // Copies the digest, because the view points into d_ and is valid only until its next call.
  std::string DigestOf(const std::string& text) {
    return std::string(d_.DigestWithFlags(text, kFlagMySQL).digest);
  }
  Digester d_;
};

TEST_F(ColumnStripTest, SelectAndUpdate) {
  // "." matches any digest that is not empty, so the outcome depends on the verb, the keywords and
  // the list length alone.
  ASSERT_TRUE(SetColumnStripRegexp(".", {"select", "update"}).ok());
  // Lengths count digest bytes: " a=?, b=? " is 10, below the minimum of 12, so that UPDATE keeps
  // its list, while the one with three columns has 15. Without a closing "from" or "where" no
  // minimum applies, and the rest of the statement is replaced. "explain" switches the UPDATE mode
  // off.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"select id, name, email from users where id = 1", "select <columns> from users where id=?"},
      {"select a, b, c, d from t", "select <columns> from t"},
      {"select id from users", "select id from users"},
      {"select a, b, c", "select <columns>"},
      {"select a, b, c, d, (select x from y) from t", "select <columns> from t"},
      {"update t set a=1, b=2, c=3 where id=4", "update t set <columns> where id=?"},
      {"update t set a=1, b=2 where id=4", "update t set a=?, b=? where id=?"},
      {"update t set a=1, b=2", "update t set <columns>"},
      {"explain select a, b, c, d, e from t", "explain select <columns> from t"},
      {"explain update t set a=1, b=2, c=3 where id=4",
       "explain update t set a=?, b=?, c=? where id=?"},
      {"delete from t where id = 1", "delete from t where id=?"},
      {"select a, b, c, d from t; select e, f, g, h from u",
       "select <columns> from t; select <columns> from u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestOf(c.text), c.want);
  }
}

TEST_F(ColumnStripTest, SubqueryStrippedOnItsOwn) {
  ASSERT_TRUE(SetColumnStripRegexp("from t\\b", {"select"}).ok());
  // The inner list " a, b, c, d " has exactly 12 bytes and is replaced; the outer " x, y " has 6
  // and stays. In the second statement the inner " a, b, c " has only 9.
  EXPECT_EQ(DigestOf("select x, y from u where z in (select a, b, c, d from t)"),
            "select x, y from u where z in (select <columns> from t)");
  // A nested call that ends at its ")" keeps an unterminated column list.
  EXPECT_EQ(DigestOf("select * from u where z in (select a, b, c from t2)"),
            "select * from u where z in (select a, b, c from t?)");
}

TEST_F(ColumnStripTest, Insert) {
  ASSERT_TRUE(SetColumnStripRegexp(".", {"insert"}).ok());
  // Once an INSERT list is replaced the digest ends there, so a following "; select 1" leaves no
  // trace. The verb is that of the first statement, even when the INSERT comes second.
  struct Case {
    std::string text, want, verb;
  } cases[] = {
      {"insert into t (a, b) values (1, 2)", "insert into t (...)", "insert"},
      {"insert into t set a = 1, b = 2", "insert into t set <columns>", "insert"},
      {"insert into t set a = 1, b = 2; select 1", "insert into t set <columns>", "insert"},
      {"replace into t (a) values (1); select 1", "replace into t (...)", "replace"},
      {"select 1; insert into t (a) values (1); select 2", "select ?; insert into t (...)",
       "select"},
      {"select 1;  insert into t set a = 1, b = 2", "select ?; insert into t set <columns>",
       "select"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DigestView v = d_.DigestWithFlags(c.text, kFlagMySQL);
    EXPECT_EQ(v.digest, c.want);
    EXPECT_EQ(v.verb, c.verb);
  }
}

TEST_F(ColumnStripTest, NonMatchingExpressionLeavesDigestUnchanged) {
  // The SELECT and UPDATE lists are long enough to be replaced, so only the failing match keeps
  // them.
  ASSERT_TRUE(SetColumnStripRegexp("^never$", {}).ok());
  struct Case {
    std::string text, want;
  } cases[] = {
      {"select a, b, c, d from t", "select a, b, c, d from t"},
      {"insert into t (a, b) values (1, 2)", "insert into t (a, b) values (?)"},
      {"update t set a=1, b=2, c=3 where id=4", "update t set a=?, b=?, c=? where id=?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestOf(c.text), c.want);
  }
}

}  // namespace
}  // namespace nv::digest
