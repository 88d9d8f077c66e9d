#include "vitess/querylog/event.h"

#include <gtest/gtest.h>

namespace nv::vitess::querylog {
namespace {

std::string DigestOf(std::string_view text) {
  digest::Digester d;
  return std::string(d.Digest(text).digest);
}

TEST(SampleDigester, Cases) {
  struct Case {
    const char* name;
    std::string statement, bind_variables;
    std::string want_digest_input, want_sample;
    bool want_complete;
  };
  const std::string stmt = "select * from t where a = :vtg1 and b = :vtg2";
  const std::string input = "select * from t where a = ? and b = ?";
  const Case cases[] = {
      {"filled in", stmt, "map[vtg1:t:v:5  vtg2:t:v:x ]", input,
       "select * from t where a = 5 and b = x", true},
      {"no closing space-bracket", stmt, "map[vtg1:t:v:5  vtg2:t:v:x]", input, stmt, false},
      {"not a map", stmt, "[vtg1:t:v:5 ]", input, stmt, false},
      {"too short", stmt, "]", input, stmt, false},
      {"empty", stmt, "", input, stmt, false},
      {"missing value", stmt, "map[vtg1:t:v:5 ]", input, stmt, false},
      {"later entry wins", stmt, "map[vtg1:t:v:5  vtg2:t:v:x  vtg1:t:v:6 ]", input,
       "select * from t where a = 6 and b = x", true},
      {"value keeps its colons", stmt, "map[vtg1:t:v:a:b  vtg2:t:v: ]", input,
       "select * from t where a = a:b and b = ", true},
      {"entries of three parts are no values", stmt, "map[vtg1:t:5  vtg2:t:v:x ]", input, stmt,
       false},
      {"name must be longer than vtg", "select :vtg1", "map[vtg:a:b:c  vtg1:a:b:1 ]", "select ?",
       "select 1", true},
      {"names compare as text", "select :vtg1", "map[vtg01:a:b:c ]", "select ?", "select :vtg1",
       false},
      {"no placeholders", "select 1", "garbage", "select 1", "select 1", true},
      {":vtgx is not a placeholder", "select ':vtgx', :vtg1 from t", "map[vtg1:a:b:7 ]",
       "select ':vtgx', ? from t", "select ':vtgx', 7 from t", true},
      {"empty piece joins", "select :vtg:vtg12", "map[vtg12:a:b:9 ]", "select :vtg?",
       "select :vtg9", true},
      {"trailing :vtg", "select 1 :vtg", "map[ ]", "select 1 :vtg", "select 1 :vtg", true},
      {"bind variables that never close", stmt, "map[vtg1:t:v:5  vtg2:t:v:x", input, stmt, false},
      {"empty map", "select :vtg1", "map[ ]", "select ?", "select :vtg1", false},
  };
  SampleDigester sd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleAndDigest r = sd.Build(c.statement, c.bind_variables);
    EXPECT_EQ(r.digest, DigestOf(c.want_digest_input));
    EXPECT_EQ(r.sample, c.want_sample);
    EXPECT_EQ(r.complete, c.want_complete);
  }
}

// Many placeholders take the sorted look-up; the last duplicate still wins.
TEST(SampleDigester, ManyPlaceholders) {
  std::string stmt = "insert into t values (", bind = "map[", want = stmt;
  for (int i = 1; i <= 40; i++) {
    stmt += (i > 1 ? ", :vtg" : ":vtg") + std::to_string(i);
    want += (i > 1 ? ", " : "") + std::to_string(i * (i == 7 ? 100 : 1));
    bind += "vtg" + std::to_string(41 - i) + ":t:v:" + std::to_string(41 - i) + "  ";
  }
  bind += "vtg7:t:v:700 ]";
  stmt += ")";
  want += ")";
  SampleDigester sd;
  SampleAndDigest r = sd.Build(stmt, bind);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.sample, want);
  EXPECT_EQ(r.verb, "insert");
  // The scratch space is reused: a short statement afterwards is not mixed with the long one.
  r = sd.Build("select :vtg1", "map[vtg1:a:b:2 ]");
  EXPECT_EQ(r.sample, "select 2");
}

TEST(QuerylogEvent, TagsAreReplacedNotAppended) {
  QuerylogEvent e;
  std::vector<Tag> two = {{"a", "1"}, {"b", "2"}}, one = {{"c", "3"}};
  e.SetTags(two);
  EXPECT_EQ(std::vector<Tag>(e.Tags().begin(), e.Tags().end()), two);
  e.SetTags(one);
  EXPECT_EQ(std::vector<Tag>(e.Tags().begin(), e.Tags().end()), one);
  e.SetTags({});
  EXPECT_TRUE(e.Tags().empty());
}

}  // namespace
}  // namespace nv::vitess::querylog

namespace nv::vitess::querylog {
namespace {

// One long value behind a placeholder repeated many times would multiply the text; the sample
// is given up instead (the statement as logged, not complete).
TEST(SampleDigester, RepeatedLongValueDoesNotMultiplyTheText) {
  std::string stmt = "select /*";
  for (int i = 0; i < 20000; i++) stmt += " :vtg1";
  stmt += " */ :vtg1";
  const std::string bind = "map[vtg1:t:v:" + std::string(100000, 'x') + " ]";
  SampleDigester sd;
  SampleAndDigest r = sd.Build(stmt, bind);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.sample, stmt);
  // A value repeated a few times is still filled in.
  r = sd.Build("select :vtg1, :vtg1, :vtg1", "map[vtg1:t:v:" + std::string(1000, 'y') + " ]");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.sample.size(), 7 + 3 * 1000 + 4u);
}

}  // namespace
}  // namespace nv::vitess::querylog
