/*
 * Runs logged statements and bind-variable texts through Build and compares the sample, the
 * digest, the completeness flag and the fault text with what is expected, then checks that SetTags
 * replaces earlier tags. The table tests send their rows through one SampleDigester, so pieces,
 * numbers or entries left over from one row would show up in the next. Results are views, so they
 * are compared before the next Build on the same digester overwrites the text behind them.
 * Expected digests come from a separate digester.
 */
#include "vitess/querylog/event.h"

#include <gtest/gtest.h>

namespace nv::vitess::querylog {
namespace {

// Copies the digest into a string of its own, because the local digester is gone once the function
// returns.
std::string DigestOf(std::string_view text) {
  digest::Digester d;
  return std::string(d.Digest(text).digest);
}

TEST(SampleDigester, Cases) {
  struct Case {
    const char* name;
    std::string statement, bind_variables;
    // The digest input is the statement with ? for each numbered placeholder; it is compared by
    // its digest, since Build does not return that text.
    std::string want_digest_input, want_sample;
    bool want_complete;
  };
  const std::string stmt = "select * from t where a = :vtg1 and b = :vtg2";
  const std::string input = "select * from t where a = ? and b = ?";
  // In the first row Build strips "map[" and " ]", splits at the two spaces and takes what follows
  // the third colon, giving 5 and x. Without the space before the bracket the same text goes to
  // ParseProtoText, where "t:v:5" is no field, so nothing is filled in. In "empty piece joins" the
  // first :vtg has no digits and stays in the piece "select :vtg"; the value 9 is appended to it,
  // and the resulting :vtg9 is not scanned again.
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
    // Holds for incomplete rows too: Build computes the digest before it looks at the bind
    // variables.
    EXPECT_EQ(r.digest, DigestOf(c.want_digest_input));
    EXPECT_EQ(r.sample, c.want_sample);
    EXPECT_EQ(r.complete, c.want_complete);
  }
}

// Many placeholders take the sorted look-up; the last duplicate still wins.
TEST(SampleDigester, ManyPlaceholders) {
  std::string stmt = "insert into t values (", bind = "map[", want = stmt;
  // The bind variables run from 40 down to 1 while the statement counts up, so a look-up that
  // relied on entry order would fail. Numbers sort as text, so "10" comes before "2".
  for (int i = 1; i <= 40; i++) {
    stmt += (i > 1 ? ", :vtg" : ":vtg") + std::to_string(i);
    // Only placeholder 7 expects a different value, 700, from the duplicate appended after the
    // loop.
    want += (i > 1 ? ", " : "") + std::to_string(i * (i == 7 ? 100 : 1));
    bind += "vtg" + std::to_string(41 - i) + ":t:v:" + std::to_string(41 - i) + "  ";
  }
  // With this there are 41 entries, well over the 8 that Lookup scans linearly. The first vtg7 has
  // order 33 and this one order 40, so sorting puts 700 last among the equals, and the step back
  // from upper_bound lands on it.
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
  // One entry takes the linear path again, after Build has cleared the entries and the sorted
  // flag.
  EXPECT_EQ(r.sample, "select 2");
}

TEST(QuerylogEvent, TagsAreReplacedNotAppended) {
  QuerylogEvent e;
  std::vector<Tag> two = {{"a", "1"}, {"b", "2"}}, one = {{"c", "3"}};
  e.SetTags(two);
  EXPECT_EQ(std::vector<Tag>(e.Tags().begin(), e.Tags().end()), two);
  // The second slot still holds the old tag b after this call; only the smaller count hides it
  // from Tags().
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
  // Build splits on the text alone, so placeholders inside the SQL comment count like the one
  // outside.
  std::string stmt = "select /*";
  for (int i = 0; i < 20000; i++) stmt += " :vtg1";
  stmt += " */ :vtg1";
  const std::string bind = "map[vtg1:t:v:" + std::string(100000, 'x') + " ]";
  SampleDigester sd;
  // The statement has 120018 bytes and the bind text 100015, so the limit is 2 * 220033 + 4096 =
  // 444162. Four values bring the sample to 400014 bytes and the fifth would pass the limit, so
  // Build returns there, long before the two billion bytes of a full expansion.
  SampleAndDigest r = sd.Build(stmt, bind);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.sample, stmt);
  // A value repeated a few times is still filled in.
  r = sd.Build("select :vtg1, :vtg1, :vtg1", "map[vtg1:t:v:" + std::string(1000, 'y') + " ]");
  EXPECT_TRUE(r.complete);
  // "select " is 7 bytes and the two ", " separators are 4. The bind text was a temporary that
  // ended with the call, so the sample must hold its own copy of the value.
  EXPECT_EQ(r.sample.size(), 7 + 3 * 1000 + 4u);
}

}  // namespace
}  // namespace nv::vitess::querylog

namespace nv::vitess::querylog {
namespace {

// The bind-variable forms of the releases, as the servers print them, and texts that are cut
// off or mix forms: the values that fill the sample, or why none do.
TEST(SampleDigester, BindVariableFormsOfTheReleases) {
  struct Case {
    const char* name;
    std::string bind_variables;
    std::string want_sample;  // empty: the statement as logged, not complete
    // Empty does not imply success: a redacted text, or a readable one lacking a value for some
    // placeholder, leaves the sample incomplete without a fault.
    std::string want_fault;
  };
  const std::string stmt = "select * from t where a = :vtg1 and b = :vtg2";
  // Quotes reach the sample by two routes. In the two-space form they are part of the text after
  // the third colon; in the protobuf and JSON forms the parser drops them, or finds a bare number,
  // and Build adds them back. A JSON null is neither string nor number, so it adds no entry. The
  // one-space text ending in " ]" is taken as a single spaced entry, and the ":type:" inside its
  // value gives "mixes forms".
  const Case cases[] = {
      {"v4-v10", R"(map[vtg1:type:INT64 value:"5"  vtg2:type:VARBINARY value:"3 bytes" ])",
       R"(select * from t where a = "5" and b = "3 bytes")", ""},
      {"v11-v19", R"(map[vtg1:type:INT64 value:"5" vtg2:type:VARBINARY value:"3 bytes"])",
       R"(select * from t where a = "5" and b = "3 bytes")", ""},
      {"v11-v19, extra space between fields",
       R"(map[vtg1:type:INT64  value:"5" vtg2:type:VARCHAR  value:"3 bytes"])",
       R"(select * from t where a = "5" and b = "3 bytes")", ""},
      {"v20+ JSON",
       R"({"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"type": "VARCHAR", "value": "0 bytes"}})",
       R"(select * from t where a = "5" and b = "0 bytes")", ""},
      {"vttablet v4-v10 with the row limit",
       R"(map[#maxLimit:type:INT64 value:"10001"  vtg1:type:INT64 value:"7"  vtg2:type:VARBINARY value:"2 items" ])",
       R"(select * from t where a = "7" and b = "2 items")", ""},
      {"vttablet v20+ with the row limit",
       R"({"#maxLimit": {"type": "INT64", "value": 10001}, "vtg1": {"type": "INT64", "value": -7}, "vtg2": {"type": "TUPLE", "value": "2 bytes"}})",
       R"(select * from t where a = "-7" and b = "2 bytes")", ""},
      {"full values keep their escapes",
       R"(map[vtg1:type:VARCHAR value:"a \"b\" c" vtg2:type:FLOAT64 value:"1.5"])",
       R"(select * from t where a = "a \"b\" c" and b = "1.5")", ""},
      {"full JSON values keep their escapes",
       R"({"vtg1": {"type": "VARCHAR", "value": "x\"y"}, "vtg2": {"type": "FLOAT64", "value": 1.5e3}})",
       R"(select * from t where a = "x\"y" and b = "1.5e3")", ""},
      {"a message of tuple values gives no value to its entry",
       R"(map[vtg1:type:TUPLE values:{type:INT64 value:"1"} values:{type:INT64 value:"2"} vtg2:type:INT64 value:"6"])",
       "", ""},
      {"the same in the old brackets",
       R"(map[vtg1:type:TUPLE values:<type:INT64 value:"1" > vtg2:type:INT64 value:"6"])", "", ""},
      {"an empty message, then the next entry",
       R"(map[vtg1: vtg2:type:INT64 value:"6" vtg1:type:INT64 value:"5"])",
       R"(select * from t where a = "5" and b = "6")", ""},
      {"names that are field names",
       R"(map[value:type:INT64 value:"1" type:type:INT64 value:"2" vtg1:type:INT64 value:"5" vtg2:type:INT64 value:"6"])",
       R"(select * from t where a = "5" and b = "6")", ""},
      {"Vitess' own test values, v9", R"(map[intVal:type:INT64 value:"1" ])", "", ""},
      {"Vitess' own test values, v11-v19", R"(map[intVal:type:INT64 value:"1"])", "", ""},
      {"Vitess' own test values, v20+", R"({"intVal": {"type": "INT64", "value": 1}})", "", ""},
      {"redacted", "[REDACTED]", "", ""},
      {"redacted, quoted", "\"[REDACTED]\"", "", ""},
      {"empty map", "map[]", "", ""},
      {"empty JSON", "{}", "", ""},
      {"JSON null value", R"({"vtg1": {"type": "NULL_TYPE", "value": null}})", "", ""},
      {"proto text cut off", R"(map[vtg1:type:INT64 value:"5" vtg2:type:VARB)", "", "cut off"},
      {"proto text cut in a value", R"(map[vtg1:type:INT64 value:"5)", "", "cut off"},
      {"JSON cut off", R"({"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"ty)", "", "cut off"},
      {"JSON cut in a string", R"({"vtg1": {"type": "INT64", "value": "5)", "", "cut off"},
      {"JSON with proto text inside", R"({"vtg1": type:INT64 value:"5"})", "", "not a JSON object"},
      {"JSON with text after it", R"({"vtg1": {"value": 5}} x)", "", "not a JSON object"},
      {"proto map with JSON inside", R"(map[vtg1:{"type": "INT64", "value": 5}])", "",
       "not a map of protobuf texts"},
      {"proto value run on", R"(map[vtg1:type:INT64 value:"5"x vtg2:type:INT64 value:"6"])", "",
       "not a map of protobuf texts"},
      {"one-space entries with the old end",
       R"(map[vtg1:type:INT64 value:"5" vtg2:type:INT64 value:"6" ])", "", "mixes forms"},
      {"old form cut off", R"(map[vtg1:type:INT64 value:"5"  vtg2:type:INT64 valu)", "", "cut off"},
      {"no known form", "vtg1=5", "", "unknown form"},
      {"empty", "", "", "unknown form"},
  };
  SampleDigester sd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleAndDigest r = sd.Build(stmt, c.bind_variables);
    EXPECT_EQ(r.sample, c.want_sample.empty() ? stmt : c.want_sample);
    // Completeness follows from want_sample, which works because no row expects an empty sample
    // from a successful fill.
    EXPECT_EQ(r.complete, !c.want_sample.empty());
    EXPECT_EQ(r.bind_fault, c.want_fault);
  }
}

}  // namespace
}  // namespace nv::vitess::querylog
