/*
 * Feeds statements to the digester and compares digest, verb and truncation with the expected
 * values. Most tests call DigestWithFlags, so the flags are fixed in the test and do not depend on
 * the global ones. Length limit, stopwords and global flags are process-wide, so the fixture
 * resets them after each test. One Digester serves all statements of a test, so anything left over
 * from an earlier statement would also show up as a failure.
 */
#include "digest/digester.h"

#include <gtest/gtest.h>

#include <string>

#include "digest/mysql.h"

namespace nv::digest {
namespace {

class DigesterTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
  Digester d_;
};

struct Case {
  std::string text, digest, verb;
};

// Takes a pointer range so that tables of different sizes can share it; the trace names the
// statement that failed.
void ExpectDigests(Digester& d, const Case* begin, const Case* end, uint32_t flags) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    DigestView v = d.DigestWithFlags(c->text, flags);
    EXPECT_EQ(v.digest, c->digest);
    EXPECT_EQ(v.verb, c->verb);
  }
}

// Covers the default rules in the MySQL dialect. Rows of values collapse to one "(?)", and
// adjacent strings such as 'a' 'b' count as one literal. A sign belongs to the number in "select
// -1" but stays as an operator in "a-1". Empty statements after ";" vanish, and the verb is found
// behind a leading comment or parenthesis.
TEST_F(DigesterTest, NormalisesLiteralsNamesAndLists) {
  const Case cases[] = {
      {"SELECT id, Name FROM Users WHERE id = 42 AND name IN ('a', 'b') LIMIT 10",
       "select id, name from users where id=? and name in (?) limit ?", "select"},
      {"insert into t (a, b) values (1, 'x'), (2, \"y\")", "insert into t (a, b) values (?)",
       "insert"},
      {"SELECT * FROM t WHERE a = NULL OR b IS NULL", "select * from t where a=? or b is null",
       "select"},
      {"select x from t1 where y in (select z from t2 where w = 3)",
       "select x from t? where y in (select z from t? where w=?)", "select"},
      {"select 1; select 2", "select ?; select ?", "select"},
      {"select 1;", "select ?", "select"},
      {"select 1 ; ;  ", "select ?", "select"},
      {"/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", ""},
      {"select -1, a-1, a - 1", "select ?, a-?, a - ?", "select"},
      {"", "", ""},
      {"   ", "", ""},
      {"select x where a IN (1, 2, 3)", "select x where a in (?)", "select"},
      {"select x where a IN (a, b)", "select x where a in (a,b)", "select"},
      // The comma after a name is kept even when the next element (NULL) is dropped.
      {"select x where a IN (user_123, NULL)", "select x where a in (user?,)", "select"},
      {"select x where a in ()", "select x where a in ()", "select"},
      {"INSERT INTO t VALUES (1,'a'),(2,'b') ON DUPLICATE KEY UPDATE a=1",
       "insert into t values (?) on duplicate key update a=?", "insert"},
      {"insert into t values ()", "insert into t values ()", "insert"},
      {"select field(id, 3, 1, 2) from t", "select field(?) from t", "select"},
      {"SELECT a >= 1, b <> 2, c != 3, d := 4", "select a>=?, b<>?, c!=?, d:=?", "select"},
      {"select a from t where b = true and c = FALSE", "select a from t where b=? and c=?",
       "select"},
      {"select X'0F', b'101', N'abc', _utf8mb4'x', 0x1F, 1.5e3", "select ?, ?, ?, ?, ?, ?",
       "select"},
      {"select 'a' 'b', 'c' \"d\"", "select ?, ?", "select"},
      {"select `Users`.`Email` from `T1`", "select `users`.`email` from `t?`", "select"},
      {"select a . b from t", "select a.b from t", "select"},
      {"select a -- comment\nfrom t # other\nwhere x", "select a from t where x", "select"},
      {"select /* c */ a from t", "select a from t", "select"},
      {"/* leading */ select 1", "select ?", "select"},
      {"(select a) union (select b)", "(select a) union (select b)", "select"},
      {"select f((1),(2),(3),(4))", "select f((?),(?))", "select"},
      {"select a from t where x in (select b from u where c in (1,2)) and y = 'z'",
       "select a from t where x in (select b from u where c in (?)) and y=?", "select"},
      {"select * from (select a from t where b = 1) x",
       "select * from (select a from t where b=?) x", "select"},
      {"COMMIT", "commit", "commit"},
  };
  ExpectDigests(d_, std::begin(cases), std::end(cases), kFlagMySQL);
}

// Each text is digested twice, without and with kFlagKeepHexInNames. Without it, hex letters
// joined to digits are replaced together with them, so user_abc123 becomes user_?; with it only
// the digits go, giving user_abc?. In these rows hex letters are swallowed only at the start of a
// name or after an underscore: the d of md5sum and the second b-run of utf8mb4 stay in both modes.
TEST_F(DigesterTest, HexAndDecimalModes) {
  struct ModeCase {
    std::string text, hex, decimal;
  } cases[] = {
      {"select user_abc123 from t1", "select user_? from t?", "select user_abc? from t?"},
      {"select abc1 from md5sum", "select ? from md?sum", "select abc? from md?sum"},
      {"select * from `tbl_deadbeef01`", "select * from `tbl_?`", "select * from `tbl_deadbeef?`"},
      {"select * from `T9x`", "select * from `t?x`", "select * from `t?x`"},
      {"select utf8mb4", "select utf?mb?", "select utf?mb?"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d_.DigestWithFlags(c.text, kFlagMySQL).digest, c.hex);
    EXPECT_EQ(d_.DigestWithFlags(c.text, kFlagMySQL | kFlagKeepHexInNames).digest, c.decimal);
  }
}

TEST_F(DigesterTest, WithoutMySQLDialect) {
  const Case cases[] = {
      {"/*!40101 SET NAMES utf8 */", "", ""},
      {"select \"A\" from t # x", "select \"a\" from t # x", "select"},
      {"select 'a' \"b\"", "select ? \"b\"", "select"},
  };
  ExpectDigests(d_, std::begin(cases), std::end(cases), 0);
}

TEST_F(DigesterTest, BytesAbove126BecomeSpaces) {
  // The literal is split because a hex escape takes as many hex digits as follow, so the "e" would
  // otherwise join \x9f. The bytes \xff\x7f after t become spaces, which collapse into one.
  std::string text =
      "select 'gr\xc3\xb6\xc3\x9f"
      "e' from t\xff\x7f where a=1";
  DigestView v = d_.DigestWithFlags(text, kFlagMySQL);
  EXPECT_EQ(v.digest, "select ? from t where a=?");
}

// With a limit of 20, "select a from t wher" is exactly 20 bytes and fits, while one more letter
// makes it 21 and drops the whole last word. In the last row "select ?, ?, ?, ?, ?" fills the 20
// bytes exactly.
TEST_F(DigesterTest, LengthLimitAndTruncation) {
  SetMaxDigestLength(20);
  struct LimitCase {
    std::string text, digest;
    bool truncated;
  } cases[] = {
      {"select a from t wher", "select a from t wher", false},
      {"select a from t where", "select a from t", true},
      // "abcdefghij" starts before the limit and is completed within the slack.
      {"select 'xxxxxxxxx' abcdefghij", "select ? abcdefghij", true},
      // The digest outgrew the limit: the crossing word goes with the byte before it.
      {"select a from abcdefghij where x = 1", "select a from", true},
      // The digest already grew past the limit: the word goes with the byte before it.
      {"select aaaaaaaaaaaaaaaaaaaa bbbbbbbb", "select", true},
      {"select 1, 2, 3, 4, 5, 6, 7, 8, 9", "select ?, ?, ?, ?, ?", true},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.text);
    DigestView v = d_.DigestWithFlags(c.text, kFlagMySQL);
    EXPECT_EQ(v.digest, c.digest);
    EXPECT_EQ(v.truncated, c.truncated);
    // The limit of 20 is still set here, so this shows that the flag alone switches it off.
    v = d_.DigestWithFlags(c.text, kFlagMySQL | kFlagNoLengthLimit);
    EXPECT_FALSE(v.truncated);
  }
}

TEST_F(DigesterTest, StopwordsCutWithoutTruncating) {
  SetStopwords({"from"});
  DigestView v = d_.DigestWithFlags("select a from t where x=1", kFlagMySQL);
  // The cut falls after the stopword, which therefore stays in the digest.
  EXPECT_EQ(v.digest, "select a from");
  EXPECT_FALSE(v.truncated);
  // Each statement after ";" is cut on its own, then the whole text again.
  SetStopwords({"where"});
  v = d_.DigestWithFlags("select 1; select a from t where x", kFlagMySQL);
  EXPECT_EQ(v.digest, "select ?; select a from t where");
  // Stopwords match inside words: "zz" does not occur, and the first "t" is the last letter of
  // "select", so the digest ends there.
  SetStopwords({"zz", "t"});
  v = d_.DigestWithFlags("select a; select b from t", kFlagMySQL);
  EXPECT_EQ(v.digest, "select");
}

// Unclosed strings, names, comments and parentheses must end with the text. An open string still
// becomes "?", an open name keeps its single backquote, and a missing ")" is not added. The row
// with \0 passes its length of 10 explicitly, because a plain C string would end at the zero byte;
// the scanner treats that byte as a space.
TEST_F(DigesterTest, MalformedInputStaysInBounds) {
  const Case cases[] = {
      {"select 'abc", "select ?", "select"},
      {"select `abc", "select `abc", "select"},
      {"select a /* never closed", "select a", "select"},
      {"select ((a", "select ((a", "select"},
      {"select a))", "select a))", "select"},
      {"/* only */ /* comments */", "", ""},
      {"insert into t values (1, 'a'", "insert into t values (?)", "insert"},
      {"select a in (1, 2", "select a in (?", "select"},
      {std::string("select \0 1", 10), "select ?", "select"},
      {"select x'", "select ?", "select"},
      {"/*", "", ""},
      {"--", "", ""},
      {"select \"", "select ?", "select"},
  };
  ExpectDigests(d_, std::begin(cases), std::end(cases), kFlagMySQL);
}

// Uses the free functions instead of d_, so the flags come from the global setting and are
// adjusted per call.
TEST_F(DigesterTest, EntryPointsUseGlobalFlags) {
  SetGlobalFlags(kFlagMySQL | kFlagKeepHexInNames);
  EXPECT_EQ(Digest("select abc1").digest, "select abc?");
  // Clearing the flag for this call brings back the hex rule, which replaces the whole of "abc1".
  EXPECT_EQ(TweakedDigest("select abc1", 0, kFlagKeepHexInNames).digest, "select ?");
  SetMaxDigestLength(10);
  DigestResult r = TweakedDigest("select aaaa, bbbb, cccc", kFlagNoLengthLimit, 0);
  EXPECT_EQ(r.digest, "select aaaa, bbbb, cccc");
  EXPECT_FALSE(r.truncated);
  // The no-limit bit passed above held for that call only, so the limit of 10 applies again.
  EXPECT_TRUE(Digest("select aaaa, bbbb, cccc").truncated);
}

}  // namespace
}  // namespace nv::digest
