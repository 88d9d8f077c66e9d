/*
 * Checks the sampling policy, the gateway step and the whole delivery task against a local test
 * server that records requests and can be scripted to answer or fail. One fixture holds the
 * settings, the switch and the whitelist and points the options at them, so a test changes the
 * policy by changing these members. A second fixture adds the task on its own thread, fed ticks by
 * hand. Options are copied when a policy or the task starts, so they are set before that.
 */
#include "analytics/delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/pattern/pattern_filter.h"
#include "api_standin/standin.h"
#include "report/testing_log.h"

namespace nv::analytics::delivery {
namespace {

using nlohmann::json;
using testing::HasSubstr;

QuerySamplePtr NewSample(uint64_t query, std::string text, bool truncated = false,
                         std::string reason = "") {
  auto s = std::make_unique<api::QuerySample>();
  s->query = query;
  s->text = std::move(text);
  s->truncated = truncated;
  s->text_empty_reason = std::move(reason);
  s->database = "db1";
  return s;
}

class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    // 0x2a is the one whitelisted query; the cases use 0x2b as its counterpart that is not.
    whitelist_.Set(0x2a, true);
    // Each pointer is set because null would fall back to the process-wide settings, which would
    // tie tests to each other.
    o_.sampling = &settings_;
    o_.dyn_sample_text = &dyn_;
    o_.whitelist = &whitelist_;
  }
  void StartStandIn() {
    ASSERT_EQ(standin_.Start(), "");
    api::SetBaseUri(standin_.BaseUrl());
    api::sg::SetBaseUri(standin_.BaseUrl());
    client_ = api::Client::NewClient("tok");
    client_->SetTimeout(std::chrono::seconds(20));
    o_.client = client_.get();
  }
  void UseGateway() {
    sg_client_ = api::sg::Client::NewClient("");
    sg_client_->SetTimeout(std::chrono::seconds(20));
    // The aliasing constructor points at the Queries member but shares ownership of the whole
    // client, so the client stays alive as long as the settings refer to its service.
    settings_.sg_queries =
        std::shared_ptr<api::sg::QueriesService>(sg_client_, &sg_client_->Queries);
  }
  // The recorded requests to a path, forgetting all of them.
  std::vector<json> Bodies(const std::string& path) {
    std::vector<json> out;
    for (const json& r : standin_.Requests()) {
      if (r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    standin_.Clear();
    return out;
  }

  sampling::SamplingSettings settings_;
  sampling::AtomicBool dyn_;
  sampling::SampleTextWhitelist whitelist_;
  Options o_;
  standin::ApiStandIn standin_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<api::sg::Client> sg_client_;
};

TEST_F(DeliveryTest, TextPolicy) {
  struct Case {
    const char* name;
    bool disable_sampling = false, disable_text = false, dyn = false;
    bool comments = false;
    const char* comment_re = nullptr;  // with comments: null means any comment
    const char* blacklist = nullptr;
    uint64_t query = 7;
    std::string text;
    std::string reason_before;
    bool keep = true;
    std::string want_text;
    std::string want_reason;
    // Every sample here enters as truncated, so false proves that the policy reset the flag.
    bool want_truncated = false;
  } cases[] = {
      {.name = "sampling off: dropped",
       .disable_sampling = true,
       .text = "select 1",
       .keep = false},
      {.name = "sampling off, dynamic text on: full text",
       .disable_sampling = true,
       .dyn = true,
       .text = "select 1",
       .want_text = "select 1",
       .want_truncated = true},
      {.name = "text off, not whitelisted",
       .disable_text = true,
       .query = 0x2b,
       .text = "select 1",
       .want_text = "",
       .want_reason = "text-disabled"},
      {.name = "text off, whitelisted",
       .disable_text = true,
       .query = 0x2a,
       .text = "select 1",
       .want_text = "select 1",
       .want_truncated = true},
      {.name = "text off, dynamic text on",
       .disable_text = true,
       .dyn = true,
       .query = 0x2b,
       .text = "select 1",
       .want_text = "select 1",
       .want_truncated = true},
      {.name = "text off wins over an earlier reason",
       .disable_text = true,
       .query = 0x2b,
       .text = "",
       .reason_before = "truncated",
       .want_reason = "text-disabled"},
      {.name = "empty comment only", .text = "/**/", .want_reason = "text-empty"},
      {.name = "empty text", .text = "", .want_reason = "text-empty"},
      {.name = "empty text keeps an earlier reason",
       .text = "",
       .reason_before = "too-long",
       .want_reason = "too-long"},
      {.name = "pattern filter rejects",
       .blacklist = "secret",
       .text = "select secret",
       .keep = false},
      {.name = "pattern filter passes",
       .blacklist = "secret",
       .text = "select 1",
       .want_text = "select 1",
       .want_truncated = true},
      {.name = "comments, pattern matches and is framed",
       .comments = true,
       .comment_re = R"(app=\w+)",
       .text = "/* app=shop */ select 1",
       .want_text = "/* app=shop */"},
      {.name = "comments, match already framed at the front",
       .comments = true,
       .comment_re = R"(/\*\s*app=\w+)",
       .text = "/* app=shop */ select 1",
       .want_text = "/*  app=shop */"},
      {.name = "comments, match already framed at both ends",
       .comments = true,
       .comment_re = R"(/\*.*\*/)",
       .text = "/* app=shop */ select 1",
       .want_text = "/*  app=shop */"},
      {.name = "comments, no match",
       .comments = true,
       .comment_re = R"(user=\w+)",
       .text = "/* app=shop */ select 1",
       .want_reason = "comments-mismatch"},
      {.name = "comments, none in the statement",
       .comments = true,
       .comment_re = R"(app=\w+)",
       .text = "select 1",
       .want_reason = "comments-empty"},
      {.name = "comments, any comment",
       .comments = true,
       .text = "select /* a */ 1 /* b c */",
       .want_text = "/*  a  b c */"},
      {.name = "comments, any comment, none there",
       .comments = true,
       .text = "select 1",
       .want_reason = "comments-empty"},
      {.name = "comments, late in a long statement",
       .comments = true,
       .comment_re = R"(app=\w+)",
       .text = "select " + std::string(10000, 'x') + " /* app=late */",
       .want_text = "/* app=late */"},
      {.name = "text off wins over comments",
       .disable_text = true,
       .comments = true,
       .query = 0x2b,
       .text = "/* app=shop */ select 1",
       .want_reason = "text-disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from defaults, so a pattern or filter from the previous case does not carry over.
    settings_ = sampling::SamplingSettings{};
    settings_.comment_pattern_set = c.comments;
    if (c.comment_re) settings_.comment_pattern = std::make_shared<re2::RE2>(c.comment_re);
    if (c.blacklist) {
      auto f = pattern::New("", c.blacklist);
      ASSERT_TRUE(f.has_value());
      settings_.pattern_filter = std::make_shared<pattern::PatternFilter>(*f);
    }
    dyn_.Set(c.dyn);
    o_.disable_sampling = c.disable_sampling;
    o_.disable_sampling_text = c.disable_text;
    // Built for each case after the options are set, because it copies them; the settings and the
    // switch are read through pointers.
    Policy p(o_);
    QuerySampleQueue q(4);
    ASSERT_TRUE(q.Send(NewSample(c.query, c.text, /*truncated=*/true, c.reason_before)));
    TryResult r = p.TryGetSample(q);
    EXPECT_TRUE(r.open);
    // True for dropped samples as well: only an empty or closed queue ends a drain.
    EXPECT_TRUE(r.keep_draining);
    ASSERT_EQ(r.sample != nullptr, c.keep);
    if (!r.sample) continue;
    EXPECT_EQ(r.sample->text, c.want_text);
    EXPECT_EQ(r.sample->text_empty_reason, c.want_reason);
    EXPECT_EQ(r.sample->truncated, c.want_truncated);
    EXPECT_EQ(r.sample->database, "db1");
  }
}

TEST_F(DeliveryTest, TryGetSampleOnEmptyAndClosedQueues) {
  Policy p(o_);
  QuerySampleQueue q(4);
  TryResult r = p.TryGetSample(q);
  EXPECT_FALSE(r.sample);
  EXPECT_TRUE(r.open);
  EXPECT_FALSE(r.keep_draining);
  q.Send(NewSample(1, "select 1"));
  q.Close();
  // A closed queue still hands out what it holds; only the call after that reports the close.
  EXPECT_TRUE(p.TryGetSample(q).sample);
  r = p.TryGetSample(q);
  EXPECT_FALSE(r.sample);
  EXPECT_FALSE(r.open);
  EXPECT_FALSE(r.keep_draining);
}

TEST_F(DeliveryTest, GatewayReferences) {
  StartStandIn();
  UseGateway();
  // Built anew for each part, because the gateway step moves content out of the list. Two of the
  // three samples have something to move, which gives the 2 in the warnings below.
  auto make = [] {
    std::vector<api::QuerySample> list(3);
    list[0].query = 1;
    list[0].text = "select 1";
    list[0].plan = json::parse(R"({"op":"scan"})");
    list[1].query = 2;  // nothing to move
    list[1].text_empty_reason = "text-disabled";
    list[2].query = 3;
    list[2].explain_error = api::ExplainError{1105, "ER", "bad plan"};
    return list;
  };
  {
    SCOPED_TRACE("gateway answers every sample");
    // Two hashes for three samples: the middle one sends nothing, so h3 must land at index 2, not
    // 1.
    standin_.Script({{"method", "POST"},
                     {"path", "/v1/queries/samples"},
                     {"times", 1},
                     {"body", R"({"hashes":["h1","h3"]})"}});
    auto list = make();
    PreProcessSecGwSamples(list, settings_.sg_queries.get());
    auto sent = Bodies("/v1/queries/samples");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json::parse(R"([{"text":"select 1","plan":{"op":"scan"},"planErrMsg":""},
                                       {"text":"","plan":null,"planErrMsg":"bad plan"}])"));
    EXPECT_EQ(list[0].text, "NVSG:h1");
    EXPECT_TRUE(list[0].plan.is_null());
    EXPECT_EQ(list[1].text, "");
    EXPECT_EQ(list[1].text_empty_reason, "text-disabled");
    EXPECT_EQ(list[2].text, "NVSG:h3");
    EXPECT_FALSE(list[2].explain_error);
  }
  struct Failure {
    const char* name;
    json script;
    // The brackets hold the counts sent and returned. With one hash for two samples the call
    // itself succeeded, so a nil marker takes the place of the error text.
    const char* warning;
  } failures[] = {
      {"fewer identifiers than samples",
       {{"method", "POST"},
        {"path", "/v1/queries/samples"},
        {"times", 1},
        {"body", R"({"hashes":["h1"]})"}},
       "SG SaveSamples failed [2/1]: <nil>"},
      {"gateway error",
       {{"method", "POST"}, {"path", "/v1/queries/samples"}, {"times", 1}, {"status", 503}},
       "SG SaveSamples failed [2/0]: "},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    report::CapturedLog log;
    standin_.Script(f.script);
    auto list = make();
    PreProcessSecGwSamples(list, settings_.sg_queries.get());
    EXPECT_EQ(log.Count(f.warning), 1) << log.Text();
    // Even the first sample gets no reference when one hash came back, since a short answer cannot
    // be matched to samples; the moved content is gone in both cases.
    for (const auto& s : list) {
      EXPECT_EQ(s.text, "");
      EXPECT_TRUE(s.plan.is_null());
      EXPECT_FALSE(s.explain_error);
    }
    standin_.Clear();
  }
  {
    SCOPED_TRACE("no gateway: untouched");
    auto list = make();
    PreProcessSecGwSamples(list, nullptr);
    EXPECT_EQ(list[0].text, "select 1");
    EXPECT_FALSE(list[0].plan.is_null());
  }
}

// The task, driven by hand-fed ticks on a rendezvous queue: a tick's Send returns once the
// task took it, so the next Send proves the previous tick was handled.
class TaskTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    StartStandIn();
    state_ = checkins_.StartWithTimeout("sendQuerySamplesToAPI", Duration(0));
  }
  void Start() {
    // The task copies o_ on its own thread, so a test finishes its changes to o_ and settings_
    // before calling Start; dyn_ is atomic and may change later.
    task_ = std::thread([this] { SendQuerySamplesToAPI(samples_, ticks_, *state_, o_); });
  }
  void Tick() { ASSERT_TRUE(ticks_.Send(Time{})); }
  void TearDown() override {
    // Closing the ticks ends the task's wait, so the join returns even when the samples queue is
    // still open.
    ticks_.Close();
    if (task_.joinable()) task_.join();
  }

  QuerySampleQueue samples_{kQuerySampleQueueCapacity};
  Chan<Time> ticks_{0};
  FakeClock clock_;
  // Declared after clock_, which it takes at construction: members are initialised in order of
  // declaration.
  report::Checkins checkins_{clock_};
  std::shared_ptr<report::State> state_;
  std::thread task_;
};

TEST_F(TaskTest, OneRequestPerTickWithEverythingQueued) {
  report::CapturedLog log;
  Start();
  for (uint64_t i = 1; i <= 3; i++) samples_.Send(NewSample(i, "select " + std::to_string(i)));
  Tick();
  Tick();  // nothing queued: nothing posted
  // The second tick may still be draining, so either it or the third takes this sample. It makes
  // one post of its own in both cases, and the last tick proves that it went out.
  samples_.Send(NewSample(4, "/**/"));
  Tick();
  Tick();
  auto posts = Bodies("/v2/queries/samples");
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[0].size(), 3u);
  EXPECT_EQ(posts[0][0]["query"], "1");
  EXPECT_EQ(posts[0][2]["text"], "c2VsZWN0IDM=");  // base64 of "select 3"
  // The full body pins the empty-text form: the reason travels with the sample, and query ids are
  // sent as strings.
  EXPECT_EQ(posts[1], json::parse(R"([{"query":"4","db":"db1","user":"","origin":"",
      "applicationName":"","host":0,"ts":0,"latency":0,"text":"","truncated":false,
      "FailedRules":null,"textEmptyReason":"text-empty"}])"));
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(TaskTest, DynamicSwitchGatesSamplingOff) {
  o_.disable_sampling = true;
  Start();
  struct Step {
    const char* name;
    bool dyn;
    size_t want_posts;
  } steps[] = {{"switch off: dropped", false, 0},
               {"switched on: full text", true, 1},
               {"switched off again: dropped", false, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Set before the sample is queued, so whichever tick takes the sample sees the new value, even
    // one still running from the previous step.
    dyn_.Set(s.dyn);
    samples_.Send(NewSample(5, "select 5"));
    Tick();
    Tick();
    auto posts = Bodies("/v2/queries/samples");
    ASSERT_EQ(posts.size(), s.want_posts);
    if (s.want_posts) {
      EXPECT_EQ(posts[0][0]["text"], "c2VsZWN0IDU=");
    }
  }
}

TEST_F(TaskTest, GatewayReferencesReachTheApi) {
  // Done before Start, as the task reads the settings without a lock.
  UseGateway();
  standin_.Script(
      {{"method", "POST"}, {"path", "/v1/queries/samples"}, {"body", R"({"hashes":["abc"]})"}});
  Start();
  samples_.Send(NewSample(9, "select 9"));
  Tick();
  Tick();
  auto posts = Bodies("/v2/queries/samples");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0][0]["text"], "TlZTRzphYmM=");  // base64 of "NVSG:abc"
}

TEST_F(TaskTest, FailedPostIsAnErrorAndTheNextSuccessIsOk) {
  report::CapturedLog log;
  // Only the first post is scripted to fail, so the next one can show the recovery.
  standin_.Script(
      {{"method", "POST"}, {"path", "/v2/queries/samples"}, {"status", 500}, {"times", 1}});
  Start();
  samples_.Send(NewSample(1, "select 1"));
  samples_.Send(NewSample(2, "select 2"));
  Tick();
  Tick();
  // A tick with nothing queued reports nothing, so the second one cannot replace the error of the
  // first.
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(log.Count("error sending 2 samples to API: "), 1);
  samples_.Send(NewSample(3, "select 3"));
  Tick();
  Tick();
  EXPECT_EQ(state_->Get(), "OK");
  // The failed samples were dropped, not sent again.
  auto posts = Bodies("/v2/queries/samples");
  // Two requests are on record, the failed one included; the second holds just the third sample.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].size(), 1u);
}

TEST_F(TaskTest, SummaryEverySixtyTicksAndAtTheEnd) {
  report::CapturedLog log;
  Start();
  samples_.Send(NewSample(1, "select 1"));
  samples_.Send(NewSample(2, "select 2"));
  Tick();  // tick 1: one bundle of two
  Tick();  // tick 2: nothing (and tick 1 is done)
  samples_.Send(NewSample(3, "select 3"));
  Tick();  // tick 3: a second bundle
  // Ticks 4 to 60 bring the count to kSummaryTicks, where the first summary is logged and the
  // counters go back to zero.
  for (int i = 4; i <= kSummaryTicks; i++) Tick();
  Tick();  // tick 61: proves tick 60 was handled
  EXPECT_EQ(log.Count("sent 3 query samples (2 bundles) to API"), 1);
  // A quiet minute logs nothing.
  for (int i = 0; i < kSummaryTicks; i++) Tick();
  // These were ticks 62 to 121. The count restarted at 60, so the next summary falls on tick 120,
  // where sent is 0 and no line is written.
  EXPECT_EQ(log.Count("query samples ("), 1);
  // Samples still queued at the close go out at the next tick; the summary closes the run.
  samples_.Send(NewSample(4, "select 4"));
  samples_.Close();
  // The task may already see the close while it handles the previous tick, and then takes
  // no further tick: the last tick is offered from a helper that the tick close releases.
  std::thread ticker([this] { ticks_.Send(Time{}); });
  // Joined before the ticks close: a closed tick queue would end the loop, possibly with sample 4
  // still queued.
  task_.join();
  ticks_.Close();
  ticker.join();
  EXPECT_EQ(log.Count("Samples channel closed, exiting SendQuerySamplesToAPI"), 1);
  // Comes from the summary after the loop, and counts only sample 4 because the earlier three were
  // reset with the first line.
  EXPECT_EQ(log.Count("sent 1 query samples (1 bundles) to API"), 1);
  EXPECT_EQ(Bodies("/v2/queries/samples").size(), 3u);
}

}  // namespace
}  // namespace nv::analytics::delivery
