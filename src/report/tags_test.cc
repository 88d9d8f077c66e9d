#include "report/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "core/task.h"
#include "report/testing_log.h"

namespace nv::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Text(const std::vector<api::Tag>& tags) {
  std::string out;
  for (const auto& t : tags) out += t.key + "=" + t.value + ";";
  return out;
}

TEST(CleanupTagNameValueTest, CleansKeysAndValuesAndKeepsTheGreatestValuePerKey) {
  struct Case {
    const char* name;
    std::vector<api::Tag> in;
    const char* want;
  } cases[] = {
      {"greatest value wins", {{"env", "b"}, {"env", "a"}}, "env=b;"},
      {"greatest value wins in any order", {{"env", "a"}, {"env", "b"}}, "env=b;"},
      {"accented letter is one underscore", {{"\xC3\xA9", "x"}}, "_=x;"},
      {"three-byte and four-byte characters", {{"k", "\xE6\x97\xA5\xF0\x9F\x98\x80!"}}, "k=___;"},
      {"invalid bytes one each", {{"k", "\xFF\xC3"}}, "k=__;"},
      {"allowed punctuation", {{"a.b,c:d_e#f-g", "Z9"}}, "a.b,c:d_e#f-g=Z9;"},
      {"spaces and slashes", {{"team name", "db/ops"}}, "team_name=db_ops;"},
      {"empty key dropped", {{"", "v"}, {"k", ""}}, "k=;"},
      {"keys equal after cleaning", {{"a b", "1"}, {"a_b", "2"}, {"a/b", "0"}}, "a_b=2;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(CleanupTagNameValue(c.in)), c.want);
  }
}

// A TagsClient that hands each update to the test.
class RecordingTags : public TagsClient {
 public:
  api::ApiResult ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                            const std::vector<std::string>& removals) override {
    EXPECT_EQ(host, 42u);
    api::ApiResult r;
    // The answer is fixed before the test learns of the call, so that the test may change
    // it for the next call at once.
    const bool failing = fail;
    const int code = status;
    if (failing) {
      r.error = Error("HTTP Status Code: 500 Internal Server Error [sending 5 bytes]");
    } else {
      r.response = api::ApiResponse{code, "", {}};
    }
    calls->Send(Call{Text(additions), removals});
    return r;
  }
  struct Call {
    std::string additions;
    std::vector<std::string> removals;
  };
  std::shared_ptr<Chan<Call>> calls = MakeChan<Call>(100);
  std::atomic<bool> fail{false};
  std::atomic<int> status{200};
};

class TagSyncerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clock_.AwaitWaits(1)); }
  void TearDown() override {
    ticker_->Stop();
    EXPECT_TRUE(ticker_->LoopDone()->RecvFor(30s).closed);
  }
  std::shared_ptr<Syncer> Make(const std::string& mode) {
    return NewSyncer(42, ticker_->Subscribe("TagSyncer"), client_, mode);
  }
  // Hands the payload to the source and returns once the source has stored it: with a queue
  // of one, the third send is taken only after the first was handled.
  static void Deliver(Chan<api::TagsPayload>& source, const api::TagsPayload& p) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(source.Send(p));
  }
  // Advances one syncer period (60 ticks).
  void Minute() {
    for (int i = 0; i < 60; i++) {
      uint64_t waits = clock_.Waits();
      clock_.Advance(1s);
      ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
    }
  }
  std::optional<RecordingTags::Call> Next() { return client_->calls->RecvFor(30s).value; }
  bool None() { return client_->calls->TryRecv().empty(); }

  CapturedLog log_;
  FakeClock clock_;
  std::shared_ptr<ticker::Ticker> ticker_ = ticker::New(1s, 1s, clock_);
  std::shared_ptr<RecordingTags> client_ = std::make_shared<RecordingTags>();
};

TEST_F(TagSyncerTest, MirrorWaitsForEverySourceAndReplacesTheTags) {
  auto syncer = Make("mirror");
  auto host_tags = syncer->AddSource("HostTags");
  auto other = syncer->AddSource("QueryTags");
  Deliver(*host_tags, {{{"prod", ""}, {"eu", ""}}, {}});
  host_tags->Close();  // closed with tags: still counts
  Minute();
  Minute();
  EXPECT_TRUE(None());  // "QueryTags" has registered but not yet sent

  Deliver(*other, {{{"team", "db"}, {"prod", "x"}}, {"ignored"}});
  Minute();
  auto call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "eu=;prod=x;team=db;");
  EXPECT_EQ(call->removals, std::vector<std::string>{"*"});

  Minute();  // unchanged: nothing sent
  EXPECT_TRUE(None());
  Deliver(*other, {{{"team", "db"}}, {}});
  Minute();
  call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "eu=;prod=;team=db;");
  EXPECT_EQ(log_.Count("updated tags to [{eu } {prod x} {team db}]"), 1);
}

TEST_F(TagSyncerTest, MergeSendsChangesOnlyAndRetriesAFailure) {
  auto syncer = Make("merge");
  auto source = syncer->AddSource("HostTags");
  Minute();
  EXPECT_TRUE(None());  // no tags stored yet

  Deliver(*source, {{{"env", "a"}, {"env", "b"}}, {}});
  Minute();
  auto call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "env=b;");
  EXPECT_TRUE(call->removals.empty());
  Minute();  // delivered and unchanged: nothing sent
  EXPECT_TRUE(None());

  // A transport error and an HTTP 503 both leave the set unsent: it goes again next minute.
  client_->fail = true;
  Deliver(*source, {{{"env", "c"}}, {}});
  Minute();
  call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "env=c;");
  client_->fail = false;
  client_->status = 503;
  Minute();
  call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "env=c;");
  client_->status = 200;
  Minute();
  call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "env=c;");
  Minute();  // now delivered: not sent again
  EXPECT_TRUE(None());

  Deliver(*source, {{}, {}});  // now empty: the removal of everything is a change too
  Minute();
  call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->additions, "");
  EXPECT_EQ(log_.Count("can't update tags: HTTP Status Code: 500"), 1);
  EXPECT_EQ(log_.Count("can't update tags: HTTP 503"), 1);
}

TEST_F(TagSyncerTest, UpdateReachesTheApi) {
  standin::ApiStandIn standin;
  ASSERT_EQ(standin.Start(), "");
  api::SetBaseUri(standin.BaseUrl());
  auto api_client = api::Client::NewClient("tok-SECRET");
  api_client->SetTimeout(20s);
  // Tells the test when the real client's request is done.
  struct Notifying : TagsClient {
    std::shared_ptr<TagsClient> inner;
    std::shared_ptr<Signal> done = MakeSignal();
    api::ApiResult ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                              const std::vector<std::string>& removals) override {
      auto r = inner->ModifyTags(host, additions, removals);
      done->Close();
      return r;
    }
  };
  auto client = std::make_shared<Notifying>();
  client->inner = ApiTagsClient(api_client);
  auto syncer = NewSyncer(42, ticker_->Subscribe("TagSyncer"), client, "mirror");
  auto source = syncer->AddSource("HostTags");
  Deliver(*source, {{{"prod", ""}}, {}});
  Minute();
  ASSERT_TRUE(client->done->RecvFor(30s).closed);
  json recs = standin.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "PUT");
  EXPECT_EQ(recs[0]["path"], "/v2/hosts/42/tags");
  EXPECT_EQ(json::parse(recs[0]["body"].get<std::string>()),
            json::parse(R"({"additions":[{"key":"prod","value":""}],"removals":["*"]})"));
}

TEST_F(TagSyncerTest, StoppedTickerFinishesOnceTheLoopEnds) {
  auto syncer = Make("merge");
  ticker_->Stop();
  // The syncer's subscription is the only one: its loop must give it up.
  EXPECT_TRUE(ticker_->FinishCh()->RecvFor(30s).closed);
}

TEST(TagSyncerDeathTest, SecondRegistrationOfASourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock;
        auto ticker = ticker::New(1s, 1s, clock);
        auto syncer = NewSyncer(42, ticker->Subscribe("TagSyncer"),
                                std::make_shared<RecordingTags>(), "merge");
        auto source = syncer->AddSource("HostTags");
        for (int i = 0; i < 3; i++) source->Send({{{"prod", ""}}, {}});
        syncer->AddSource("HostTags");
      },
      testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

}  // namespace
}  // namespace nv::report
