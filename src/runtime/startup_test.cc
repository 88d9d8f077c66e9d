// StartRuntime in a real process (startup_helper.cc) against the recording API stand-in:
// the requests of start-up, the settings it leaves, the real dynamic sample-text signals,
// the host tags through the tag syncer, and the fatal exits of the sampling settings.
#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_standin/standin.h"
#include "runtime/dyn_sample_text.h"
#include "supervise/testutil/child.h"

namespace nv::runtime {
namespace {

using nlohmann::json;
using standin::Body;
using ::testing::HasSubstr;

using supervise::testutil::ChildResult;
using supervise::testutil::Step;

// Runs the helper with the arguments and takes the steps.
ChildResult RunHelper(const std::vector<std::string>& args, const std::vector<Step>& steps) {
  ChildResult r = supervise::testutil::RunChild(
      supervise::testutil::ProgramPath("nv-runtime-startup-helper"), args, steps);
  // These checks are non-fatal because an ASSERT macro cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.failure, "") << r.out << r.err;
  EXPECT_EQ(r.steps_taken, steps.size()) << "steps not taken\n" << r.out << r.err;
  return r;
}

// The JSON line the helper prints before "ready".
json Settled(const ChildResult& r) {
  // The JSON holds no line breaks, so searching back from the marker skips earlier output: for
  // "x\n{}\nready\n", end is 4, the newline before it is at 1, begin is 2 and the substring is
  // "{}".
  size_t end = r.out.find("\nready\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no ready line:\n" << r.out << r.err;
    return json();
  }
  size_t begin = r.out.rfind('\n', end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return json::parse(r.out.substr(begin, end - begin));
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(api_.Start(), ""); }

  // The arguments every run shares: identity, API, log to standard error, private lock.
  std::vector<std::string> Base() {
    // The host id recurs in the request paths below and the token is searched for in the
    // configuration report, so change them together.
    return {"--api-token=tok-5ec4e7", "--host-id=42", "--api-uri=" + api_.BaseUrl(),
            "--log-type=stderr", "--lock-dir=" + standin::TempDir() + "/lock"};
  }

  standin::ApiStandIn api_;
};

TEST_F(StartupTest, RequestsSettingsSignalsAndHostTags) {
  // The answer must be in place before the helper runs. The j delimiter is needed because the
  // pattern in the body ends with )" which would close a plain raw string.
  api_.Script(
      {{"method", "GET"},
       {"path", "/v2/hosts/42/agents/nv-vitess-metrics/config"},
       {"body", R"j({"dyn-sample-text": "false", "query-comment-pattern": "app=(\\w+)"})j"}});
  std::vector<std::string> args = Base();
  for (std::string a :
       {"--dyn-sample-text=true", "--secret-demo=hunter2",
        "--sample-text-whitelist=12, 0000000000000abc", "--host-tags=env:prod,team",
        "--security-gateway=http://127.0.0.1:9/sg", "--query-blacklist-pattern=secret",
        "--run-dir=/var/run/norvane/", "--aggr-uri={RUNDIR}//agg/./x,127.0.0.1:8034",
        "--credentials-file=/etc/nv/%t-%h.json"})
    args.push_back(a);

  // The first text appears only once the tag syncer has run, so no signal can cut that short. Each
  // later signal waits for the log line of the one before, which fixes their order. SIGTERM comes
  // last because the helper otherwise blocks forever.
  auto r = RunHelper(args, {{"updated tags to", kEnableDynSampleTextSignal},
                            {"Enabling dyn sample text", kResetDynSampleTextSignal},
                            {"Resetting dyn sample text", SIGTERM}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // What start-up settled on.
  json settled = Settled(r);
  // {RUNDIR} becomes the run directory, the repeated slashes and "/./" collapse, and the comma
  // splits the list; the second entry stays as given.
  EXPECT_EQ(settled["aggr_uris"], json({"/var/run/norvane/agg/x", "127.0.0.1:8034"}));
  // %t takes the helper's host type, vitess, and %h the host id, 42.
  EXPECT_EQ(settled["credentials_file"], "/etc/nv/vitess-42.json");
  EXPECT_EQ(settled["comment_pattern_set"], true);
  EXPECT_EQ(settled["comment_pattern"], "app=(\\w+)");  // from the API
  EXPECT_EQ(settled["sg_queries"], true);
  EXPECT_EQ(settled["can_sample"], json({{"select 1", true}, {"select secret", false}}));
  // 12 is read as decimal and 0000000000000abc as hexadecimal: 10*256 + 11*16 + 12 = 2748. The
  // helper also probes 13, which must be absent.
  EXPECT_EQ(settled["whitelist"], json({12, 2748}));
  // The helper prints its settings before the first signal is sent. The option only permits the
  // switch (dyn is "allowed" below); it does not turn it on.
  EXPECT_EQ(settled["dyn_switch"], false);
  EXPECT_EQ(settled["tag_syncer"], true);
  EXPECT_EQ(settled["features"]["Query Samples"],
            json({{"state", "Initializing"},
                  {"attributes", {{"default", "comments"}, {"dyn", "allowed"}, {"sdv", "on"}}}}));
  EXPECT_EQ(settled["features"]["DB Connection"]["state"], "Initializing");
  EXPECT_THAT(r.err, HasSubstr("Sample text will be sent to Security Gateway at "
                               "http://127.0.0.1:9/sg"));

  // The configuration fetch: an empty object as body.
  auto fetch = api_.RequestsTo("GET", "/v2/hosts/42/agents/nv-vitess-metrics/config");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0]["body"], "{}");

  // The configuration report: sensitive values never leave the process.
  auto report =
      api_.RequestsTo("PUT", "/v2/hosts/42/agents/nv-vitess-metrics/config/current?version=1");
  ASSERT_EQ(report.size(), 1u);
  // The raw text is searched, not the parsed elements, so a leak in an unexpected field would be
  // found too.
  const std::string report_text = report[0]["body"];
  EXPECT_EQ(report_text.find("tok-5ec4e7"), std::string::npos);
  EXPECT_EQ(report_text.find("hunter2"), std::string::npos);
  json elems = Body(report[0])["Elems"];
  EXPECT_EQ(elems["api-token"],
            json({{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  EXPECT_EQ(elems["secret-demo"],
            json({{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}));
  EXPECT_EQ(elems["query-comment-pattern"], json({{"value", "app=(\\w+)"}, {"source", "api"}}));
  // The API sent false for this option, yet the command line's value and source stand.
  EXPECT_EQ(elems["dyn-sample-text"], json({{"value", "true"}, {"source", "cmdline"}}));
  // Neither the command line nor the API sets this one; the comparison is exact, so a default must
  // come without a source key.
  EXPECT_EQ(elems["top-table-limit"], json({{"value", "50"}}));
  EXPECT_EQ(elems["sample-text-whitelist"],
            json({{"value", "12, 0000000000000abc"}, {"source", "cmdline"}}));

  // The first check-in: the agent's status; no task has reported yet.
  auto checkins = api_.RequestsTo("POST", "/v2/hosts/42/agents/nv-vitess-metrics/checkin");
  ASSERT_GE(checkins.size(), 1u);
  json checkin = Body(checkins[0]);
  // These three differ from run to run: they are checked by type, then copied into the expected
  // object, which keeps the comparison exact for the other keys.
  ASSERT_TRUE(checkin["pid"].is_number_integer());
  ASSERT_TRUE(checkin["started"].is_number_integer());
  ASSERT_TRUE(checkin["ts"].is_number_integer());
  EXPECT_GE(checkin["ts"], checkin["started"]);
  EXPECT_EQ(checkin, json({{"pid", checkin["pid"]},
                           {"version", "1.9.124"},
                           {"started", checkin["started"]},
                           {"sha", "b7e1f00"},
                           {"ts", checkin["ts"]},
                           {"tasks", nullptr}}))
      << checkin.dump();

  // The start-up event, and (on SIGTERM) the shutdown event.
  auto events = api_.RequestsTo("POST", "/v2/events");
  // One event at start and one at SIGTERM; the two sample-text signals in between must add none.
  ASSERT_EQ(events.size(), 2u);
  json startup = Body(events[0]);
  ASSERT_TRUE(startup["uuid"].is_string());
  EXPECT_EQ(startup["uuid"].get<std::string>().size(), 32u);
  ASSERT_TRUE(startup["start"].is_number_integer());
  EXPECT_EQ(startup, json({{"start", startup["start"]},
                           {"uuid", startup["uuid"]},
                           {"host", 42},
                           {"type", "Agent Startup"},
                           {"group", "system"},
                           {"level", "info"},
                           {"message", "nv-vitess-metrics starting version 1.9.124"},
                           {"digest", "0"},
                           {"duration", 0},
                           {"meta", ""},
                           {"metric", ""},
                           {"score", 0}}))
      << startup.dump();
  EXPECT_EQ(Body(events[1])["type"], "Agent Shutdown");

  // The host tags, through the tag syncer's first minute.
  EXPECT_THAT(r.err, HasSubstr("Host tagged as: [{env:prod } {team }]"));
  auto tags = api_.RequestsTo("PUT", "/v2/hosts/42/tags");
  // The helper's 65 one-second steps go just past the syncer's first tick, so exactly one update
  // is expected.
  ASSERT_EQ(tags.size(), 1u) << api_.Requests().dump();
  // A tag is not split at its colon: env:prod is the key as a whole and the value is empty.
  EXPECT_EQ(
      Body(tags[0]),
      json({{"additions", {{{"key", "env:prod"}, {"value", ""}}, {{"key", "team"}, {"value", ""}}}},
            {"removals", nullptr}}))
      << tags[0].dump();

  // The real signals reached the task, in order.
  size_t enabled = r.err.find("Enabling dyn sample text");
  size_t reset = r.err.find("Resetting dyn sample text");
  ASSERT_NE(enabled, std::string::npos);
  // npos is the largest size_t, so without this check a missing reset line would pass the order
  // comparison below.
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(enabled, reset);
}

TEST_F(StartupTest, SamplingSettingsWithoutDynamicText) {
  // The API may not switch dyn-sample-text on; a bare comma does not separate identifiers;
  // "*" takes any comment; with sample text off the security gateway is not used.
  api_.Script({{"method", "GET"},
               {"path", "/v2/hosts/42/agents/nv-vitess-metrics/config"},
               {"body", R"({"dyn-sample-text": "true"})"}});
  std::vector<std::string> args = Base();
  for (std::string a : {"--sample-text-whitelist=12,13", "--query-comment-pattern=*",
                        "--disable-sampling-text=true", "--security-gateway=http://127.0.0.1:9/sg",
                        "--profiling=nonsense"})
    args.push_back(a);
  auto r = RunHelper(args, {{"ready\n", SIGTERM}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json settled = Settled(r);
  // Being set with a null pattern is how "*" shows up, as opposed to no pattern at all or a
  // compiled one.
  EXPECT_EQ(settled["comment_pattern_set"], true);
  EXPECT_EQ(settled["comment_pattern"], nullptr);
  EXPECT_EQ(settled["sg_queries"], false);
  // The faulty list is dropped whole: the helper probes 12 and 13, and either would show if it had
  // been kept.
  EXPECT_EQ(settled["whitelist"], json::array());
  EXPECT_EQ(
      settled["features"]["Query Samples"],
      json({{"state", "Initializing"},
            {"attributes", {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}}}));
  EXPECT_THAT(r.err, HasSubstr("Ignoring sample-text-whitelist due to error: "
                               "strconv.ParseUint: parsing \"12,13\": invalid syntax"));
  EXPECT_THAT(r.err, HasSubstr("Sample text is disabled: Samples will have text stripped before "
                               "they are sent to the API"));
  // A bad profiling option is only logged; the exit status 0 above shows that start-up goes on.
  EXPECT_THAT(r.err, HasSubstr("prof: option 'nonsense' isn't type/duration"));
}

// Runs one child per case, since a fatal exit ends the process it happens in.
TEST_F(StartupTest, BadSamplingPatternsAreFatal) {
  struct Case {
    std::string arg, message;
  };
  const Case cases[] = {
      {"--query-comment-pattern=(", "Invalid query-comment-pattern regexp \"(\" : missing ): ("},
      {"--query-whitelist-pattern=[a", "Invalid whitelist pattern: missing ]: [a"},
      {"--query-blacklist-pattern=a**", "Invalid blacklist pattern: bad repetition operator: **"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<std::string> args = Base();
    // No answer is scripted in this test, so start-up is told not to fetch its configuration.
    args.push_back("--fetch-config=false");
    args.push_back(c.arg);
    auto r = RunHelper(args, {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
  }
}

}  // namespace
}  // namespace nv::runtime
