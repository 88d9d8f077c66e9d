#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "net/net_setup.h"
#include "net/testing_log.h"

namespace nv::api {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// A distinctive text, so that a search of messages and logs for it shows whether the token leaked
// into them.
constexpr const char* kToken = "tok-SECRET-123";

class ClientTest : public testing::Test {
 protected:
  // Start gives an empty text on success, and ASSERT ends the set-up otherwise. The URL is taken
  // once the server runs, and the base URI is set before any request because each request reads
  // it. The 20 s time-out replaces the default 60 s, so a stuck call fails sooner.
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    SetBaseUri(standin_.BaseUrl());
    client_ = Client::NewClient(kToken);
    client_->SetTimeout(std::chrono::seconds(20));
  }
  // Takes the one recorded request and clears the record, so that the next call in a loop is again
  // expected to leave exactly one. Scripted answers must outlive Clear, since the first test
  // scripts them all ahead of its loop. With no request it notes a failure and returns a null JSON
  // value.
  json Only() {
    json recs = standin_.Requests();
    EXPECT_EQ(recs.size(), 1u);
    standin_.Clear();
    return recs.empty() ? json() : recs[0];
  }
  // Looks through [name, value] pairs without regard to case, as HTTP header names have none, and
  // returns the first match. "<absent>" keeps a missing header apart from one with an empty value.
  static std::string Header(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    return "<absent>";
  }
  // The path is matched as sent, so it includes the "/v2" prefix and any query string.
  void Answer(const std::string& method, const std::string& path, int status,
              const std::string& body) {
    standin_.Script({{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }

  standin::ApiStandIn standin_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  Answer("GET", "/v2/hosts/7/agents/nv-x/config", 200, R"({"log-level":"debug"})");
  Answer("GET", "/v2/hosts/7/credentials?type=vitess", 200, R"({"user":"u","pass":"p"})");
  Answer("PUT", "/v2/hosts/7/cluster", 200, R"({"cluster":7})");
  Answer("PUT", "/v2/hosts/7/agents/nv-x/config/current?version=1", 200, R"({})");
  // Bodies are compared as exact text, so member order, escaping and the form of empty values all
  // count: the empty task list of CheckIn has to arrive as "tasks":null, not as [].
  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* method;
    const char* path;
    const char* body;  // null: no body
  } cases[] = {
      {"CheckIn",
       [&] { return client_->Agents.CheckIn(7, "nv-x", 99, "1.2", 100, "sha", 101, {}).error; },
       "POST", "/v2/hosts/7/agents/nv-x/checkin",
       R"({"pid":99,"version":"1.2","started":100,"sha":"sha","ts":101,"tasks":null})"},
      {"PublishFeatures",
       [&] {
         // The empty sixth member is left out of the expected JSON altogether, unlike the empty
         // task list above, which is written as null.
         return client_->Agents.PublishFeatures(7, "nv-x", {{"f", "d", "s", "v", "e", {}, 3}})
             .error;
       },
       "POST", "/v2/hosts/7/agents/nv-x/features",
       R"([{"name":"f","description":"d","state":"s","severity":"v","extra":"e","ts":3}])"},
      {"GetConfig",
       [&] {
         // value_or turns a failed call into an empty map, so the comparison fails cleanly and the
         // loop still reports the error. The GET itself carries the body "{}", which is why its
         // row expects one.
         auto r = client_->Agents.GetConfig(7, "nv-x");
         EXPECT_EQ(r.value_or(std::map<std::string, std::string>()),
                   (std::map<std::string, std::string>{{"log-level", "debug"}}));
         return r.error();
       },
       "GET", "/v2/hosts/7/agents/nv-x/config", "{}"},
      {"ReportConfig",
       [&] {
         // Covers the masking of "secret-" options: the set value "pw" becomes "secret", while an
         // empty value stays "" and an absent one stays null. An empty source and a false
         // sensitive flag are omitted. The map sorts its keys, so "plain" comes first although it
         // is given last.
         return client_->Agents
             .ReportConfig(7, "nv-x",
                           {{"secret-a", {"pw", "cli", true}},
                            {"secret-b", {"", "", false}},
                            {"secret-c", {std::nullopt, "", false}},
                            {"plain", {"v", "", false}}})
             .error;
       },
       "PUT", "/v2/hosts/7/agents/nv-x/config/current?version=1",
       R"({"Elems":{"plain":{"value":"v"},"secret-a":{"value":"secret","source":"cli",)"
       R"("sensitive":true},"secret-b":{"value":""},"secret-c":{"value":null}}})"},
      {"SendProfile",
       [&] { return client_->Agents.SendProfile(7, "nv-x", "cpu", "\x01\x02\x03").error; }, "POST",
       "/v2/hosts/7/agents/nv-x/profiles/cpu", R"("AQID")"},
      {"Events.Create",
       [&] {
         // The group is left empty to see it become "system". The other unset members are still
         // written with their zero values, and the digest is a quoted number.
         Event e;
         e.start = 1;
         e.uuid = "u";
         e.host = 7;
         e.type = "t";
         return client_->Events.Create(e).error;
       },
       "POST", "/v2/events",
       R"({"start":1,"uuid":"u","host":7,"type":"t","group":"system","metric":"",)"
       R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})"},
      {"PutConfig",
       [&] {
         return client_->Hosts.PutConfig(7, {{"b", "2"}, {"a", "<1>"}}).error;
       },
       "PUT", "/v2/hosts/7/config", R"({"a":"\u003c1\u003e","b":"2"})"},
      {"GetCredentials",
       [&] {
         // Indexing the map yields an empty string for a missing key, so a failed call shows up as
         // a mismatch with "u".
         auto r = client_->Hosts.GetCredentials(7, "vitess");
         EXPECT_EQ(r.value_or(std::map<std::string, std::string>())["user"], "u");
         return r.error();
       },
       "GET", "/v2/hosts/7/credentials?type=vitess", "{}"},
      {"SetCredentials",
       [&] {
         return client_->Hosts.SetCredentials(7, "vitess", {{"user", "u"}}).error;
       },
       "PUT", "/v2/hosts/7/credentials?type=vitess", R"({"user":"u"})"},
      {"ReportVariables",
       [&] {
         return client_->Hosts.ReportVariables(7, {{"version", "18"}}).error;
       },
       "PUT", "/v2/hosts/7/variables", R"({"version":"18"})"},
      {"SetCluster",
       [&] {
         // White space around the name is trimmed before sending, so "  main \n" goes out as
         // "main". The fallback -1 cannot be mistaken for the scripted id 7.
         auto r = client_->Hosts.SetCluster(7, "  main \n");
         EXPECT_EQ(r.value_or(-1), 7);
         return r.error();
       },
       "PUT", "/v2/hosts/7/cluster", R"({"name":"main"})"},
      {"ModifyTags",
       [&] {
         return client_->Hosts.ModifyTags(7, {{"k", "v"}}, {"old"}).error;
       },
       "PUT", "/v2/hosts/7/tags", R"({"additions":[{"key":"k","value":"v"}],"removals":["old"]})"},
      {"BulkCreate",
       [&] {
         // The id 5 is sent as the string "5", and an empty tag map as null.
         return client_->Queries.BulkCreate({{5, 6, "mysql", "select ?", {}}}).error;
       },
       "PUT", "/v2/queries",
       R"([{"id":"5","created":6,"type":"mysql","digest":"select ?","tags":null}])"},
      {"query tags (direct)",
       [&] {
         // Hands the vector straight to MakeRequest, which checks the encoding of filled tags
         // without the service method in between.
         std::vector<Query> q{{5, 6, "mysql", "d", {{"app", {"a"}}}}};
         return client_->MakeRequest("PUT", "/queries", {}, &q).error;
       },
       "PUT", "/v2/queries",
       R"([{"id":"5","created":6,"type":"mysql","digest":"d","tags":{"app":["a"]}}])"},
      {"query samples (direct)",
       [&] {
         // A sample's text goes out as base64: the single byte "x" (0x78) gives "eA==". The other
         // members keep their defaults, which shows that zeros, empty strings and an empty rule
         // list are written rather than dropped.
         std::vector<QuerySample> s(1);
         s[0].text = "x";
         return client_->MakeRequest("POST", "/queries/samples", {}, &s).error;
       },
       "POST", "/v2/queries/samples",
       R"([{"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,)"
       R"("latency":0,"text":"eA==","truncated":false,"FailedRules":null}])"},
      {"asserts (direct)",
       [&] {
         // The last two members, 0 and "", are missing from the expected JSON, whereas the zero
         // suppressed counts and the false passed flag are written.
         std::vector<Assert> a{{1, 7, 2, 3, 4, false, 0, 0, "c", "m", "s", 0, ""}};
         return client_->MakeRequest("POST", "/asserts/asserts", {}, &a).error;
       },
       "POST", "/v2/asserts/asserts",
       R"([{"id":1,"host":7,"assertType":2,"checkTs":3,"lastSeen":4,"passed":false,)"
       R"("suppressed":0,"userSuppressed":0,"condition":"c","message":"m","severity":"s"}])"},
      {"query parameters",
       [&] {
         // Uses the overload without a body. Parameters follow the map's order, so a precedes b;
         // "&" inside a value becomes %26 and a space becomes "+".
         return client_->MakeRequest("DELETE", "/x", {{"b", "two words"}, {"a", "1&2"}}).error;
       },
       "DELETE", "/v2/x?a=1%262&b=two+words", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.call();
    EXPECT_TRUE(e.ok()) << e.message();
    json rec = Only();
    EXPECT_EQ(rec["method"], c.method);
    EXPECT_EQ(rec["path"], c.path);
    // These headers are expected on every row, including the DELETE that has no body; only
    // Content-Encoding depends on the body.
    EXPECT_EQ(Header(rec, "Accept"), "application/json");
    EXPECT_EQ(Header(rec, "Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(Header(rec, "Pragma"), "no-cache");
    EXPECT_EQ(Header(rec, "Authorization"), std::string("Bearer ") + kToken);
    // The version is spelled out here, so this text has to change together with kClientVersion.
    EXPECT_EQ(Header(rec, "User-Agent"), "norvane-api-client/v0.2.4");
    EXPECT_EQ(Header(rec, "Content-Type"), "application/json");
    if (c.body) {
      EXPECT_EQ(Header(rec, "Content-Encoding"), "gzip");
      EXPECT_EQ(rec["body"], c.body);
    } else {
      EXPECT_EQ(Header(rec, "Content-Encoding"), "<absent>");
      EXPECT_EQ(rec["body"], "");
    }
  }
}

// Each host number picks a different scripted failure, so one client can meet all of them in a
// single test.
TEST_F(ClientTest, Failures) {
  Answer("POST", "/v2/events", 500, R"({"error":"boom"})");
  Answer("GET", "/v2/hosts/1/agents/a/config", 500, R"({"k":"filled"})");
  Answer("GET", "/v2/hosts/2/agents/a/config", 200, R"({"k":)");
  Answer("GET", "/v2/hosts/3/agents/a/config", 200, R"([1,2])");
  Answer("PUT", "/v2/hosts/1/cluster", 201, R"({"cluster":7})");
  Answer("PUT", "/v2/hosts/2/cluster", 200, R"({"cluster":-1})");
  Answer("PUT", "/v2/hosts/3/cluster", 200, R"({"other":1})");
  standin_.Script({{"path", "/v2/hosts/1/variables"},
                   {"status", 302},
                   {"headers", {{"Location", "/elsewhere"}}}});

  Error e = client_->Events.Create(Event{}).error;
  // The byte count depends on the compressed size, so the pattern only asks for a number above
  // zero.
  EXPECT_THAT(e.message(),
              testing::MatchesRegex(
                  R"(HTTP Status Code: 500 Internal Server Error \[sending [1-9][0-9]* bytes\])"));

  // A 500 with a JSON body is an error whatever it decodes to; the answer stays readable.
  std::optional<ApiResponse> response;
  auto cfg = client_->Agents.GetConfig(1, "a", &response);
  EXPECT_THAT(cfg.error().message(), HasSubstr("HTTP Status Code: 500 Internal Server Error"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status_code, 500);

  // The body stops after "k": and is not valid JSON. The next one is valid but an array where an
  // object is needed, and gets a type error instead of a position.
  EXPECT_THAT(client_->Agents.GetConfig(2, "a").error().message(),
              HasSubstr("JSON syntax error at line 1, column "));
  EXPECT_EQ(client_->Agents.GetConfig(3, "a").error().message(),
            "json: cannot unmarshal array into Go value of type map[string]string");
  // A 201 is refused even though its body holds a usable id. With status 200, a negative id and a
  // missing member give the same error.
  EXPECT_EQ(client_->Hosts.SetCluster(1, "c").error().message(), "unexpected http status");
  EXPECT_EQ(client_->Hosts.SetCluster(2, "c").error().message(),
            "cluster field invalid or not present");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "c").error().message(),
            "cluster field invalid or not present");
  // A refused redirect is reported like a transport failure, with the method and full URL in
  // front, not as an HTTP status.
  EXPECT_EQ(client_->Hosts.ReportVariables(1, {}).error.message(),
            "Put \"" + standin_.BaseUrl() +
                "/v2/hosts/1/variables\": api-client does not follow HTTP redirects");
  size_t sent = standin_.Requests().size();
  EXPECT_EQ(client_->Hosts.GetCredentials(1, "").error().message(), "empty host type");
  EXPECT_EQ(client_->Hosts.SetCredentials(1, "", {}).error.message(), "empty host type");
  EXPECT_EQ(standin_.Requests().size(), sent);  // nothing sent for those

  // A 302 is answered, never followed.
  for (const auto& rec : standin_.Requests()) EXPECT_NE(rec["path"], "/elsewhere");

  // Transport failure: the error names method and URL, never the token.
  SetBaseUri("http://127.0.0.1:" + std::to_string(standin::FreePort()));
  // The base URI is read at every request, so the existing client uses the new address at once and
  // fails while connecting.
  e = client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {}).error;
  EXPECT_THAT(e.message(), testing::StartsWith("Post \"http://127.0.0.1:"));
  EXPECT_THAT(e.message(), HasSubstr("/v2/hosts/1/agents/a/checkin\": dial tcp"));
  EXPECT_THAT(e.message(), Not(HasSubstr(kToken)));
}

// A write in read-only mode succeeds with a made-up 200 answer and never reaches the server or the
// counts, so callers need no special case.
TEST_F(ClientTest, ReadOnlyMutesWrites) {
  client_->SetReadOnly(true);
  auto r = client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {});
  EXPECT_TRUE(r.error.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_TRUE(standin_.Requests().empty());
  EXPECT_TRUE(client_->Agents.GetConfig(1, "a").error().ok());  // reads still go out
  EXPECT_EQ(standin_.Requests().size(), 1u);
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedWithoutTheToken) {
  net::CapturedLog log;
  client_->SetLogger(ProcessWarnLogger());
  // Two letters, three bytes that cannot be printed and 100 x make the 105 bytes in the message.
  // It shows the first 50: "ok", a dot for each unprintable byte, then 45 x.
  std::string body = std::string("ok\x01\n\xff") + std::string(100, 'x');
  // Sent as base64 because the byte 0xff is not valid UTF-8 and could not stand in a JSON string.
  // CheckIn expects no answer body, so this one is logged but is no error.
  standin_.Script({{"path", "/v2/hosts/1/agents/a/checkin"}, {"body_b64", Base64(body)}});
  EXPECT_TRUE(client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {}).error.ok());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("POST /hosts/1/agents/a/checkin unexpected payload[105] \"ok..." +
                              std::string(45, 'x') + "\""));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));

  // The logger learns where the warning comes from (shown at level SOURCE).
  std::string from;
  // The logger holds a reference to the local string, so it must be replaced before the test ends;
  // the null logger below does that.
  client_->SetLogger([&](const std::string&, SourceLocation where) { from = where.file_name(); });
  EXPECT_TRUE(client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {}).error.ok());
  EXPECT_TRUE(from.ends_with("request.cc")) << from;

  // Without a logger the body is drained silently.
  client_->SetLogger(nullptr);
  EXPECT_TRUE(client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {}).error.ok());
  // Nothing was added since the first call: the second warning went to the lambda and the third
  // was dropped.
  EXPECT_EQ(log.Text(), text);
}

TEST_F(ClientTest, CountsBytesByPathSegment) {
  // The process-wide totals also hold the counts of clients from earlier tests, so only the growth
  // is compared.
  Stats before = GetStats();
  client_->Hosts.ReportVariables(1, {{"a", "b"}});
  client_->Queries.BulkCreate({{1, 2, "t", "d", {}}});
  IgnoreError(client_->Agents.GetConfig(1, "a").error(), "only the byte counts are looked at");
  Stats mine = client_->GetStats();
  EXPECT_EQ(mine.requests, 3u);
  ASSERT_EQ(mine.bytes_by_segment.size(), 2u);
  json recs = standin_.Requests();
  // Records are in call order: 0 and 2 are the two "hosts" calls, 1 is the query call. The GET
  // counts too, as it sends a body.
  EXPECT_EQ(mine.bytes_by_segment.at("hosts"),
            recs[0]["wire_bytes"].get<uint64_t>() + recs[2]["wire_bytes"].get<uint64_t>());
  EXPECT_EQ(mine.bytes_by_segment.at("queries"), recs[1]["wire_bytes"].get<uint64_t>());
  EXPECT_EQ(mine.bytes, mine.bytes_by_segment.at("hosts") + mine.bytes_by_segment.at("queries"));
  Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  EXPECT_EQ(after.bytes - before.bytes, mine.bytes);
  EXPECT_EQ(FirstSegment("/events"), "events");
  // A path without a segment is counted under "_", so its bytes still have a key.
  EXPECT_EQ(FirstSegment("/"), "_");
}

TEST_F(ClientTest, SilentBackendEndsAtTheTimeout) {
  net::CapturedLog log;
  standin_.Script({{"path", "/v2/events"}, {"delay", 3600}});
  // Overrides the fixture's 20 s. The answer is delayed far beyond this, so only the time-out can
  // end the call; the 4 s limit below leaves slack for a slow machine.
  client_->SetTimeout(std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  Error e = client_->Events.Create(Event{}).error;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(e.message(),
              testing::EndsWith("/v2/events\": timeout of 1s exceeded while awaiting headers"));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_THAT(log.Text(), HasSubstr("Cancelling request with uri \"/v2/events\""));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, HostileAnswersNeverCrash) {
  // Some bodies are broken and others are valid JSON with an unusable id: 1e400 is beyond a
  // double, the long row of nines is beyond int64_t, and "7" is a string. All must come back as
  // errors.
  struct Case {
    const char* body;
    bool gzip;
  } cases[] = {
      {"\xff\xfe\x00garbage", false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", false},
      {R"({"cluster": 1e400})", false},
      {R"({"cluster": 99999999999999999999999})", false},
      {R"({"cluster": "7"})", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the previous case's script, so that the path has just one answer.
    standin_.Reset();
    standin_.Script(
        {{"path", "/v2/hosts/1/cluster"}, {"body_b64", Base64(c.body)}, {"gzip", c.gzip}});
    EXPECT_FALSE(client_->Hosts.SetCluster(1, "c").has_value());
  }
  // A very large answer is refused rather than held.
  standin_.Reset();
  // The blanks compress to very little, so the small transfer shows that the limit applies to the
  // decompressed size.
  standin_.Script({{"path", "/v2/hosts/1/cluster"},
                   {"body", std::string(kMaxAnswerBytes + 10, ' ')},
                   {"gzip", true}});
  EXPECT_EQ(client_->Hosts.SetCluster(1, "c").error().message(),
            "answer too large to decode: more than 16777216 bytes");
}

TEST_F(ClientTest, AnswerErrorsNameThePositionAndBoundTheWork) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"cluster": s3cret-token})", "JSON syntax error at line 1, column 13"},
      {"{\"cluster\": 1,\n \"k\": \"s3cret\ntoken\"}", "JSON syntax error at line 2, column 14"},
      {std::string(100000, '['), "JSON nested deeper than 32 levels"},
  };
  // Builds an array of 1048578 zeros, just over the limit of 1048576 values. At about 2 MB it
  // stays well below the size limit, so the count is what stops it.
  std::string many = "[";
  for (size_t i = 0; i <= (size_t{1} << 20); i++) many += "0,";
  many += "0]";
  for (auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    standin_.Reset();
    standin_.Script({{"path", "/v2/hosts/1/cluster"}, {"body", c.body}});
    EXPECT_EQ(client_->Hosts.SetCluster(1, "c").error().message(), c.want);
  }
  standin_.Reset();
  standin_.Script({{"path", "/v2/hosts/1/cluster"}, {"body", many}, {"gzip", true}});
  EXPECT_EQ(client_->Hosts.SetCluster(1, "c").error().message(),
            "JSON document holds more than 1048576 values");
}

TEST_F(ClientTest, ShutdownEvent) {
  EXPECT_TRUE(client_->SendShutdownEvent(7, "nv stopped: signal received (SIGTERM)").ok());
  json rec = Only();
  EXPECT_EQ(rec["path"], "/v2/events");
  // Parsed instead of compared as text, because the uuid is not known beforehand; only its length
  // of 32, without dashes, is checked.
  json body = json::parse(rec["body"].get<std::string>());
  EXPECT_EQ(body["type"], "Agent Shutdown");
  EXPECT_EQ(body["level"], "info");
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["host"], 7);
  EXPECT_EQ(body["message"], "nv stopped: signal received (SIGTERM)");
  EXPECT_EQ(body["uuid"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace nv::api
