/*
 * Checks the JSON of the API records by filling a record, passing it to ToJson and comparing the
 * text with a literal. The event and sample tests first leave the optional members at their
 * defaults to see them omitted, then set them and look for their names and places in the result.
 * Where the whole text is compared, a renamed, moved or added member fails the test.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace nv::api {
namespace {

TEST(RecordsTest, EventMembersAndOmissions) {
  Event e;
  e.start = 1700000000;
  e.uuid = "u1";
  e.host = 1234;
  e.type = "Agent Startup";
  e.group = "system";
  e.duration = 0.25;
  e.level = "info";
  e.digest = 18446744073709551615ull;
  e.message = "nv <starting> & more";
  // Category, action, alert, internal and resolved are at their defaults and absent, while the
  // empty metric and meta stay as "" and the zero score as 0.
  EXPECT_EQ(*ToJson(e),
            R"({"start":1700000000,"uuid":"u1","host":1234,"type":"Agent Startup",)"
            R"("group":"system","metric":"","duration":0.25,"level":"info","score":0,)"
            R"("digest":"18446744073709551615","message":"nv \u003cstarting\u003e \u0026 more",)"
            R"("meta":""})");
  e.category = "c";
  e.action = "a";
  e.alert = 3;
  e.internal = true;
  e.resolved = true;
  std::string full = *ToJson(e);
  // Category belongs between type and group, so its place is checked apart from the members that
  // follow meta.
  EXPECT_NE(full.find(R"("type":"Agent Startup","category":"c","group")"), std::string::npos);
  EXPECT_TRUE(
      full.ends_with(R"("meta":"","action":"a","alert":3,"internal":true,"resolved":true})"));
}

TEST(RecordsTest, QuerySampleMembersAndOmissions) {
  QuerySample s;
  s.query = 9007199254740993ull;  // beyond a double's exact integers: must stay a string
  s.database = "db";
  s.user = "u";
  s.origin = "10.0.0.1";
  s.application_name = "app";
  s.host = 7;
  s.ts = 1700000001;
  s.latency = 1.5;
  s.text = "select 1";
  // The exact comparison below would fail if this map reached the output.
  s.internal["k"] = "never written";
  EXPECT_EQ(*ToJson(s), R"({"query":"9007199254740993","db":"db","user":"u","origin":"10.0.0.1",)"
                        R"("applicationName":"app","host":7,"ts":1700000001,"latency":1.5,)"
                        R"("text":"c2VsZWN0IDE=","truncated":false,"FailedRules":null})");
  s.truncated = true;
  s.sample_error = "e";
  s.sample_warnings = 2;
  s.plan = nlohmann::json::parse(R"({"rows":10})");
  // The empty message drops out of r1 alone, which shows that omission is decided per list
  // element.
  s.failed_rules = {{"r1", ""}, {"r2", "too slow"}};
  s.explain_error = ExplainError{1064, "ER_PARSE", "bad"};
  s.connection_id = "42";
  s.text_empty_reason = "why";
  std::string full = *ToJson(s);
  EXPECT_NE(full.find(R"("truncated":true,"sampleerror":"e","samplewarnings":2,"plan":{"rows":10},)"
                      R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"too slow"}],)"
                      R"("explainError":{"code":1064,"codeStr":"ER_PARSE","message":"bad"},)"
                      R"("connectionId":"42","textEmptyReason":"why"})"),
            std::string::npos)
      << full;
  // Truncation and the sampling error are both set here, and either one is enough to refuse.
  EXPECT_FALSE(s.CanExplain());
}

TEST(RecordsTest, OtherRecords) {
  // The attributes are given as b, a but come out as a, b, because std::map orders its keys.
  AgentFeature f{"explain", "d", "Running", "ok", "", {{"b", "2"}, {"a", "1"}}, 5};
  EXPECT_EQ(*ToJson(f), R"({"name":"explain","description":"d","state":"Running","severity":"ok",)"
                        R"("extra":"","attributes":{"a":"1","b":"2"},"ts":5})");
  f.attributes.clear();
  EXPECT_EQ(*ToJson(f), R"({"name":"explain","description":"d","state":"Running","severity":"ok",)"
                        R"("extra":"","ts":5})");

  AgentStatus st{12, "1.0", 100, "abc", 200, {{"t", "OK", "", 3}}};
  EXPECT_EQ(*ToJson(st), R"({"pid":12,"version":"1.0","started":100,"sha":"abc","ts":200,)"
                         R"("tasks":[{"name":"t","status":"OK","event":"","ts":3}]})");

  ConfigData cd{{{"b", {std::nullopt, "", false}}, {"a", {"x", "api", true}}}};
  EXPECT_EQ(*ToJson(cd),
            R"({"Elems":{"a":{"value":"x","source":"api","sensitive":true},"b":{"value":null}}})");

  Query q{5, 6, "mysql", "select ?", {{"app", {"x", "y"}}}};
  EXPECT_EQ(
      *ToJson(q),
      R"({"id":"5","created":6,"type":"mysql","digest":"select ?","tags":{"app":["x","y"]}})");

  TagsPayload tp{{{"k", "v"}}, {}};
  EXPECT_EQ(*ToJson(tp), R"({"additions":[{"key":"k","value":"v"}],"removals":null})");

  // Initialised by position, with a different number in each integer member up to user_suppressed,
  // so two swapped members would show in the text.
  Assert a{1, 2, 3, 4, 5, true, 6, 7, "c", "m", "s", 0, ""};
  EXPECT_EQ(*ToJson(a), R"({"id":1,"host":2,"assertType":3,"checkTs":4,"lastSeen":5,)"
                        R"("passed":true,"suppressed":6,"userSuppressed":7,"condition":"c",)"
                        R"("message":"m","severity":"s"})");
  a.objects_id = 8;
  a.objects = R"(["x"])";
  EXPECT_TRUE(ToJson(a)->ends_with(R"("severity":"s","objectsID":8,"objects":["x"]})"));

  Event nan_event;
  // The writer puts null in place of the NaN and goes on, so ToJson has to look at the recorded
  // error to return it instead of the text.
  nan_event.score = std::nan("");
  EXPECT_EQ(ToJson(nan_event).error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace nv::api
