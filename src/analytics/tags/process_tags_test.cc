/*
 * Tests the tag processor, the send function and the batching sink. The processor runs on its own
 * thread and is driven through its channels: a test sends a batch, then a tick with a chosen time,
 * and reads the sample that tick produced. The fake clock is not advanced; it just fixes the start
 * from which the first flush is due 60 s later.
 */
#include "analytics/tags/process_tags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api_standin/standin.h"
#include "core/task.h"
#include "digest/settings.h"
#include "log/testing_log.h"

namespace nv::analytics::tags {
namespace {

using std::chrono::seconds;

// Report runs on the processor's thread while the test reads the lists, hence the mutex.
class RecordingReporter : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override {
    std::lock_guard lock(mu);
    reports.push_back(queries);
  }
  std::mutex mu;
  std::vector<std::vector<api::Query>> reports;
};

// The processor on its own thread, fed by hand: tags, then ticks whose times the test picks.
class ProcessTagsTest : public ::testing::Test {
 protected:
  void SetUp() override { digest::SetDenylistedTags({"uuid"}); }
  // Closing the channels ends the processor's loop. Waiting for done_ keeps the fixture's members
  // alive until the thread has stopped using them.
  void TearDown() override {
    tags_->Close();
    ticks_->Close();
    done_->Recv();
  }

  void Start(api::Client* client, Options o = {}) {
    o.host_id = 7;
    o.max_tag_slots = 1000;
    Go("ProcessTags", [=, this] {
      // A constant draw of 0.5 removes the jitter: each flush sets the next one exactly 60 s
      // later.
      ProcessTags(*tags_, *ticks_, client, reporter_, "nv-vitess metrics", samples_.get(), o,
                  clock_, [] { return 0.5; });
      done_->Close();
    });
  }
  void Tags(QueryTagBatch batch) { ASSERT_TRUE(tags_->Send(std::move(batch))); }
  // A tick `s` seconds after the start; returns the sample it produced.
  telemetry::Sample Tick(int s) {
    // Waits for the sample, so the tick has to yield at least one metric point.
    ticks_->Send(start_ + seconds(s));
    auto sample = samples_->Recv();
    return sample ? *sample : telemetry::Sample{};
  }

  FakeClock clock_{Time(seconds(1'700'000'000))};
  const Time start_ = clock_.Now();
  std::shared_ptr<QueryTagQueue> tags_ = std::make_shared<QueryTagQueue>(16);
  std::shared_ptr<Chan<Time>> ticks_ = MakeChan<Time>(0);
  std::shared_ptr<Chan<telemetry::Sample>> samples_ = MakeChan<telemetry::Sample>(10);
  std::shared_ptr<Signal> done_ = MakeSignal();
  RecordingReporter reporter_;
};

// The agent name given in Start, with its hyphen and space scrubbed to underscores.
constexpr char kPrefix[] = "agents.nv_vitess_metrics.querytag.";

TEST_F(ProcessTagsTest, RepeatsAreDroppedAndNewTagsFlushedPerFamilyAfterAMinute) {
  Start(nullptr);
  Tags({{1, "user", "app"},
        {1, "db", "shop"},
        {1, "user", "app"},
        {2, "user", "app"},
        {1, "user", "batch"},
        {0, "user", "nobody"},
        {1, "uuid", "denied"}});
  telemetry::Sample s = Tick(1);
  // Of the seven tags one repeats {1, user, app}, five are new, family 0 included, and the
  // denylisted "uuid" appears in neither count.
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "sketch.definitely_seen.tput").value, 1);
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "sketch.never_seen.tput").value, 5);
  EXPECT_FALSE(s.Has(std::string(kPrefix) + "new.tput"));  // not due before 60 s
  EXPECT_EQ(s.host, 7u);
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "sketch.never_seen.tput").type,
            telemetry::kTypeGauge);

  s = Tick(61);
  // The 5 includes the tag of family 0, which is gathered and counted but gets no record.
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "new.tput").value, 5);
  std::lock_guard lock(reporter_.mu);
  ASSERT_EQ(reporter_.reports.size(), 1u);
  const auto& records = reporter_.reports[0];
  ASSERT_EQ(records.size(), 2u);  // the family 0 is not sent
  EXPECT_EQ(records[0].id, 1u);
  // Values of one key are merged into a single list in arrival order.
  EXPECT_EQ(records[0].tags.at("user"), (std::vector<std::string>{"app", "batch"}));
  EXPECT_EQ(records[0].tags.at("db"), (std::vector<std::string>{"shop"}));
  EXPECT_EQ(records[1].id, 2u);
}

// With the initial limit of 300 the first batch of 200 fits whole, the second gets 100 in, and its
// other 100 are discarded.
TEST_F(ProcessTagsTest, TagsBeyondTheBatchLimitAreDiscarded) {
  Start(nullptr);
  for (int b = 0; b < 2; ++b) {
    QueryTagBatch batch;
    for (int i = 0; i < 200; ++i) batch.push_back({1, "k", std::to_string(b * 200 + i)});
    Tags(std::move(batch));
  }
  telemetry::Sample s = Tick(1);
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "discarded.tput").value, 100);
  s = Tick(61);
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "new.tput").value, 300);
}

TEST_F(ProcessTagsTest, SendsToTheApiWithOneSendInFlight) {
  standin::ApiStandIn api;
  ASSERT_EQ(api.Start(), "");
  // The first PUT hangs for a while, so the next flush finds the send still running.
  api.Script(
      {{"method", "PUT"}, {"path", "/v2/queries"}, {"delay", 3}, {"status", 200}, {"times", 1}});
  api::SetBaseUri(api.BaseUrl());
  auto client = api::Client::NewClient("tok");
  Start(client.get());
  Tags({{42, "app", "checkout"}});
  Tick(1);
  Tick(61);  // flush: the send starts
  Tags({{43, "app", "cart"}});
  // The flush at 61 made the next one due at 121, so 200 is late enough. The first send still
  // holds the token, so the tick reports a wait and the tag of family 43 stays pending.
  telemetry::Sample s = Tick(200);
  EXPECT_EQ(s.points.at(std::string(kPrefix) + "send_wait.tput").value, 1);
  // Once the first send is done the token is back and the next tick flushes the rest.
  std::vector<nlohmann::json> puts;
  for (int i = 0; i < 100 && puts.size() < 2; ++i) {
    s = Tick(300 + i);
    puts.clear();
    for (const auto& r : api.Requests())
      if (r["method"] == "PUT" && r["path"] == "/v2/queries") puts.push_back(r);
    if (puts.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(puts[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"([{"id":"42","tags":{"app":["checkout"]}}])"));
  EXPECT_EQ(nlohmann::json::parse(puts[1]["body"].get<std::string>()),
            nlohmann::json::parse(R"([{"id":"43","tags":{"app":["cart"]}}])"));
}

TEST(SendTagsTest, FailuresAreLogged) {
  standin::ApiStandIn api;
  ASSERT_EQ(api.Start(), "");
  api.Script({{"method", "PUT"}, {"path", "/v2/queries"}, {"status", 503}});
  api::SetBaseUri(api.BaseUrl());
  auto client = api::Client::NewClient("tok");
  log::CapturedLog log;
  api::Query q;
  q.id = 1;
  // A 503 is a reply, so the warning carries the HTTP status and not an error text.
  SendTags({q}, *client);
  EXPECT_EQ(log.Count("can't update tags: HTTP 503"), 1) << log.Text();
}

// The queue has room for one batch, which lets the test force a refusal.
TEST(BatchingTagSinkTest, RepeatsInABatchAreKeptOnceAndFullQueuesDropBatches) {
  auto queue = std::make_shared<QueryTagQueue>(1);
  BatchingTagSink sink(queue);
  for (int i = 0; i < 1000; ++i) {
    sink.Offer(7, "user", "app");
    sink.Offer(7, "origin", "10.0.0.1");
  }
  sink.Offer(8, "user", "app");
  sink.Offer(7, "user", "ap");
  // "use" + "rapp" joins to the same text as "user" + "app", so this is kept only if the parts are
  // told apart.
  sink.Offer(7, "use", "rapp");
  sink.Flush();
  // Also empties the queue, so that the first full batch below finds room.
  auto batch = queue->TryRecv();
  ASSERT_TRUE(batch.value);
  EXPECT_EQ(*batch.value, (QueryTagBatch{{7, "user", "app"},
                                         {7, "origin", "10.0.0.1"},
                                         {8, "user", "app"},
                                         {7, "user", "ap"},
                                         {7, "use", "rapp"}}));
  // A batch fills at kQueryTagBatchMax distinct tags and is offered at once.
  for (size_t i = 0; i < 2 * kQueryTagBatchMax; ++i) sink.Offer(1, "k", std::to_string(i));
  // The first full batch takes the only place and the second is refused, so the one read next is
  // the first.
  EXPECT_EQ(sink.dropped_batches(), 1u);  // the queue holds one batch
  EXPECT_EQ(queue->TryRecv().value->size(), kQueryTagBatchMax);
}

}  // namespace
}  // namespace nv::analytics::tags
