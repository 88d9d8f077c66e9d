/*
 * Checks what InitFeatures registers for different sampling options, and that its send loop lives
 * and ends with the ticker. The options come from two places, fields of Runtime and the
 * process-wide sampling settings, so each case sets both before the call and then reads the
 * features back from the default registry. The second test passes a ticker and follows the loop's
 * subscription from start to shutdown.
 */
#include "runtime/features.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analytics/sampling/sampling.h"

namespace nv::runtime {
namespace {

using analytics::sampling::SamplingSettings;
using analytics::sampling::SetSampling;
using Attributes = std::map<std::string, std::string>;

// Searches a fresh snapshot on each call, so a state change made between two calls is seen by the
// second.
api::AgentFeature Find(const std::string& name) {
  for (const auto& f : report::DefaultFeatures().Snapshot()) {
    if (f.name == name) return f;
  }
  // ADD_FAILURE does not stop the test, so an empty feature is returned and the caller's
  // comparisons fail as well.
  ADD_FAILURE() << "no feature " << name;
  return {};
}

TEST(InitFeatures, QuerySamplesDescribesTheSamplingOptions) {
  struct Case {
    const char* name;
    bool disable_sampling, disable_sampling_text, dyn, comments, gateway;
    std::string state;     // right after InitFeatures
    std::string state_ok;  // after the sample path reports Ok
    Attributes attributes;
  };
  // The "default" attribute follows a fixed precedence: disabled, then metadata, then comments,
  // then enabled. With sampling and text both off and comments set, the answer is "disabled".
  // "dyn" and "sdv" vary independently of it.
  const Case cases[] = {
      {"defaults",
       false,
       false,
       false,
       false,
       false,
       "Initializing",
       "Ok",
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"sampling off",
       true,
       false,
       false,
       false,
       false,
       "Disabled",
       "Ok",
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      // Sampling off, but the supervisor may switch text on: not Disabled, and a working
      // sample path stays Initializing until it does.
      {"sampling off, dyn",
       true,
       false,
       true,
       false,
       false,
       "Initializing",
       "Initializing",
       {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "off"}}},
      {"sampling off wins over text off and comments",
       true,
       true,
       false,
       true,
       false,
       "Disabled",
       "Ok",
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"text off",
       false,
       true,
       false,
       false,
       false,
       "Initializing",
       "Ok",
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"text off, dyn",
       false,
       true,
       true,
       false,
       false,
       "Initializing",
       "Initializing",
       {{"default", "metadata"}, {"dyn", "allowed"}, {"sdv", "off"}}},
      {"text off wins over comments",
       false,
       true,
       false,
       true,
       false,
       "Initializing",
       "Ok",
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"comments",
       false,
       false,
       false,
       true,
       false,
       "Initializing",
       "Ok",
       {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"security gateway",
       false,
       false,
       false,
       false,
       true,
       "Initializing",
       "Ok",
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "on"}}},
      {"comments, gateway, dyn",
       false,
       false,
       true,
       true,
       true,
       "Initializing",
       "Initializing",
       {{"default", "comments"}, {"dyn", "allowed"}, {"sdv", "on"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    rt.name = "nv-vitess-metrics";
    rt.disable_sampling = c.disable_sampling;
    rt.disable_sampling_text = c.disable_sampling_text;
    rt.dyn_sample_text = c.dyn;
    SamplingSettings s;
    s.comment_pattern_set = c.comments;
    // Only the presence of the service decides "sdv", so one built on a null argument is enough to
    // turn it "on".
    if (c.gateway) s.sg_queries = std::make_shared<api::sg::QueriesService>(nullptr);
    // Must come before InitFeatures, which reads the process-wide settings while it computes the
    // attributes.
    SetSampling(s);

    // A null ticker skips the send loop, so these cases start no background thread.
    AgentFeatures f = InitFeatures(rt, nullptr);
    ASSERT_TRUE(f.db_connection && f.query_samples);
    // Compares pointers, not contents: both accessors must give the very feature registered by
    // this call, not one from the previous case.
    EXPECT_EQ(TheAgentFeatures().query_samples, f.query_samples);
    EXPECT_EQ(QuerySamplesFeature(), f.query_samples);

    api::AgentFeature db = Find("DB Connection");
    EXPECT_EQ(db.description, "DB Connection");
    EXPECT_EQ(db.state, "Initializing");
    // The sampling options must not leak into the connection feature, which has no attributes in
    // any case.
    EXPECT_TRUE(db.attributes.empty());

    api::AgentFeature qs = Find("Query Samples");
    EXPECT_EQ(qs.description, "Query samples");
    EXPECT_EQ(qs.state, c.state);
    EXPECT_EQ(qs.attributes, c.attributes);
    // Ok is reported even where sampling is off. Without dyn there is no override, so "Disabled"
    // becomes "Ok"; with dyn the override holds the state at "Initializing".
    f.query_samples->SetState(report::kOk);
    EXPECT_EQ(Find("Query Samples").state, c.state_ok);
  }
  // The settings outlive the test, so they are put back to their defaults for whatever runs next
  // in this process.
  SetSampling({});
}

TEST(InitFeatures, SendLoopFollowsTheTicker) {
  FakeClock clock;
  auto ticker = ticker::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  Runtime rt;
  rt.name = "nv-vitess-metrics";
  rt.host = 42;
  InitFeatures(rt, ticker);
  // InitFeatures subscribes on the calling thread before it starts the loop, so the name is
  // visible here without waiting.
  EXPECT_NE(ticker->String().find("FeatureSendLoop"), std::string::npos) << ticker->String();
  // The loop ends when its queue closes and then gives up its subscription.
  ticker->Stop();
  // Waits for the ticker's finish and then for its own loop to end. Each wait must end because the
  // channel closed; a timeout after 60 seconds fails the check instead of hanging the test.
  EXPECT_TRUE(ticker->FinishCh()->RecvFor(std::chrono::seconds(60)).closed);
  EXPECT_TRUE(ticker->LoopDone()->RecvFor(std::chrono::seconds(60)).closed);
}

}  // namespace
}  // namespace nv::runtime
