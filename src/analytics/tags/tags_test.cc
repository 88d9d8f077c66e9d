#include "analytics/tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_standin/standin.h"
#include "report/testing_log.h"

namespace nv::analytics::tags {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Keeps one entry per flush, the number of records in it, so a test can check both how often and
// with how much the reporter was called.
class CountingReporter : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override {
    reports.push_back(queries.size());
  }
  std::vector<size_t> reports;
};

// Flattens a sample to name and value for comparison as a whole map, which also catches unexpected
// points. No sample gives an empty map.
std::map<std::string, double> Points(const std::optional<telemetry::Sample>& s) {
  std::map<std::string, double> out;
  if (!s) return out;
  for (const auto& [name, sp] : s->points) {
    EXPECT_EQ(sp.type, telemetry::kTypeGauge) << name;
    out[name] = sp.value;
  }
  return out;
}

class TagsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    api::SetBaseUri(standin_.BaseUrl());
    client_ = api::Client::NewClient("tok");
    client_->SetTimeout(seconds(20));
    o_.host_id = 9;
    o_.max_tag_slots = 10000;
    // Removes the randomness from the flush jitter: each flush schedules the next one exactly 54
    // seconds later.
    o_.uniform = [] { return 0.0; };
  }
  // Returns the bodies recorded since the last call and clears the record, so each call sees only
  // newer requests.
  std::vector<json> Puts() {
    std::vector<json> out;
    for (const json& r : standin_.Requests()) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/queries");
      out.push_back(r["body"]);
    }
    standin_.Clear();
    return out;
  }

  standin::ApiStandIn standin_;
  std::shared_ptr<api::Client> client_;
  Options o_;
  CountingReporter reporter_;
  Time t0_ = Time(seconds(1'700'000'000));
};

TEST_F(TagsTest, DuplicatesAreSentOnceInOneBodyPerFlush) {
  Processor p(client_.get(), reporter_, "Vitess Agent", o_, t0_);
  for (const QueryTag& t : std::vector<QueryTag>{{1, "db", "a"},
                                                 {1, "db", "a"},  // duplicate
                                                 {1, "app", "shop"},
                                                 {2, "user", "u"},
                                                 {1, "db", "b"},
                                                 {0, "db", "x"},       // no family: not sent
                                                 {3, "uuid", "z"}}) {  // denied by default
    p.Add(t);
  }
  // Seven tags go in; the sketch stops the repeat and the deny list stops "uuid". The tag with
  // query 0 is counted here although it gets no record.
  EXPECT_EQ(p.pending(), 5u);
  // Before the flush time only the sketch counters are reported.
  EXPECT_EQ(Points(p.Tick(t0_ + seconds(1))),
            (std::map<std::string, double>{
                {"agents.vitess_agent.querytag.sketch.definitely_seen.tput", 1},
                {"agents.vitess_agent.querytag.sketch.never_seen.tput", 5}}));
  // The first flush is due exactly 60 seconds after construction, without jitter. The earlier tick
  // already reported and zeroed the sketch counters, so only the flush's own point is left.
  auto s = p.Tick(t0_ + seconds(60));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, 9u);
  EXPECT_EQ(s->timestamp, 1'700'000'060u);
  EXPECT_EQ(Points(s),
            (std::map<std::string, double>{{"agents.vitess_agent.querytag.new.tput", 5}}));
  p.AwaitSend();
  // The body is compared as text, so this also fixes the order: families by first arrival, keys
  // sorted, values in the order they were added.
  EXPECT_EQ(
      Puts(),
      (std::vector<json>{
          R"([{"id":"1","created":0,"type":"","digest":"","tags":{"app":["shop"],"db":["a","b"]}},)"
          R"({"id":"2","created":0,"type":"","digest":"","tags":{"user":["u"]}}])"}));
  EXPECT_EQ(reporter_.reports, (std::vector<size_t>{2}));
  // The next flush counts from the tick's time, 60, plus 60 * 0.9 = 54 seconds.
  EXPECT_EQ(p.next_flush(), t0_ + seconds(60 + 54));
  // The sketch remembers: a repeat after the flush is still a duplicate.
  p.Add({1, "db", "a"});
  EXPECT_EQ(p.pending(), 0u);
}

TEST_F(TagsTest, AllowAndDenyLists) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    size_t want;  // of the tags db, user, uuid
  } cases[] = {
      {"default deny list", {}, {"uuid"}, 2},
      {"allow list wins", {"uuid"}, {"uuid"}, 1},
      {"nothing denied", {}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o_.allowlist = c.allow;
    o_.denylist = c.deny;
    // A new processor for each case: a shared sketch would treat the second case's tags as
    // repeats.
    Processor p(nullptr, reporter_, "a", o_, t0_);
    for (const char* k : {"db", "user", "uuid"}) p.Add({1, k, "v"});
    EXPECT_EQ(p.pending(), c.want);
  }
}

TEST_F(TagsTest, BatchLimitDiscardsAndGrows) {
  Processor p(client_.get(), reporter_, "a", o_, t0_);
  // The values are distinct, so the sketch stops none of them; the limit of 300 turns away the
  // last 5.
  for (int i = 0; i < 305; i++) p.Add({7, "k", std::to_string(i)});
  EXPECT_EQ(p.pending(), kInitialBatchLimit);
  auto s = Points(p.Tick(t0_ + seconds(60)));
  EXPECT_EQ(s["agents.a.querytag.discarded.tput"], 5);
  EXPECT_EQ(s["agents.a.querytag.new.tput"], 300);
  EXPECT_EQ(p.batch_limit(), kInitialBatchLimit + 45);
  p.AwaitSend();
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  // The recorded body is a string holding JSON and has to be parsed again. All tags share query 7,
  // so they sit in its single record.
  EXPECT_EQ(json::parse(puts[0].get<std::string>())[0]["tags"]["k"].size(), 300u);
  // The limit stops growing at the maximum.
  o_.uniform = [] { return 0.0; };
  Processor q(nullptr, reporter_, "a", o_, t0_);
  Time t = t0_;
  // A tick without pending tags does not flush and so does not raise the limit, hence a new value
  // each round. Steps of 66 seconds exceed the 54 between flushes, so every tick is due. The limit
  // reaches 3000 after 60 flushes and the other 10 leave it there.
  for (int i = 0; i < 70; i++) {
    q.Add({7, "k", "x" + std::to_string(i)});
    t += seconds(66);
    q.Tick(t);
  }
  EXPECT_EQ(q.batch_limit(), kInitialBatchLimit + 60 * kBatchLimitStep);
  EXPECT_EQ(q.batch_limit(), kMaxBatchLimit);
}

TEST_F(TagsTest, DryRunAndNoClientSendNothing) {
  o_.dry_run = true;
  Processor p(client_.get(), reporter_, "a", o_, t0_);
  p.Add({1, "db", "a"});
  EXPECT_EQ(Points(p.Tick(t0_ + seconds(60)))["agents.a.querytag.new.tput"], 1);
  // In a dry run Flush returns the token itself, so this does not block. The reporter still
  // receives the record.
  p.AwaitSend();
  EXPECT_TRUE(Puts().empty());
  EXPECT_EQ(reporter_.reports, (std::vector<size_t>{1}));
}

TEST_F(TagsTest, SendFailuresAreWarnings) {
  report::CapturedLog log;
  standin_.Script({{"method", "PUT"}, {"path", "/v2/queries"}, {"status", 500}, {"times", 1}});
  standin_.Script({{"method", "PUT"}, {"path", "/v2/queries"}, {"status", 202}, {"times", 1}});
  std::vector<api::Query> one(1);
  one[0].id = 1;
  SendTags(one, client_.get());
  // Matches the text shared by both forms of the warning, so it holds whether the 500 comes back
  // as an error or as a plain status.
  EXPECT_EQ(log.Count("can't update tags: "), 1);
  SendTags(one, client_.get());
  // 202 is a success status in HTTP, yet SendTags accepts 200 alone and warns.
  EXPECT_EQ(log.Count("can't update tags: HTTP 202"), 1);
}

// A peer that holds each answer until the test releases it: a send stays in flight.
class HeldPeer {
 public:
  HeldPeer()
      : peer_([this](int fd) {
          std::string got;
          char buf[4096];
          // Read the head and the body the length announces.
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
            size_t head = got.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            size_t len = 0;
            size_t cl = got.find("Content-Length: ");
            if (cl != std::string::npos) len = std::stoul(got.substr(cl + 16));
            // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 100 and a
            // length of 20, the request is complete at 124 bytes.
            if (got.size() >= head + 4 + len) break;
          }
          {
            std::unique_lock lock(mu_);
            requests_++;
            // The test and the handler wait on the same condition variable for different
            // conditions, so both sides notify all and check their own predicate.
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
          }
          standin::WriteAll(fd,
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }) {}
  int port() const { return peer_.port(); }
  // Returns once a request has been read completely, which proves that the send has started and
  // still lacks its answer.
  void AwaitRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return requests_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool released_ = false;
  // Declared last so that the mutex, the condition variable and the flags exist before the handler
  // can use them, and outlive the peer at destruction.
  standin::ScriptedPeer peer_;
};

TEST_F(TagsTest, FlushWaitsForTheSendInFlight) {
  HeldPeer peer;
  // The client looks up the base address at each request, so this redirects the client that SetUp
  // already created.
  api::SetBaseUri("http://127.0.0.1:" + std::to_string(peer.port()));
  Processor p(client_.get(), reporter_, "a", o_, t0_);
  p.Add({1, "db", "a"});
  EXPECT_EQ(Points(p.Tick(t0_ + seconds(60)))["agents.a.querytag.new.tput"], 1);
  peer.AwaitRequest();
  // Due again while the first send is held: no flush, the batch keeps growing.
  p.Add({1, "db", "b"});
  // Read before the tick: a refused flush must leave this time due, and the later tick at due + 1
  // relies on it.
  Time due = p.next_flush();
  auto s = Points(p.Tick(due));
  EXPECT_EQ(s["agents.a.querytag.send_wait.tput"], 1);
  EXPECT_EQ(s.count("agents.a.querytag.new.tput"), 0u);
  p.Add({1, "db", "c"});
  EXPECT_EQ(p.pending(), 2u);
  peer.Release();
  p.AwaitSend();
  // The held tag went out with the first send; "b" and "c", added while it was in flight, leave
  // together now.
  EXPECT_EQ(Points(p.Tick(due + seconds(1)))["agents.a.querytag.new.tput"], 2);
  p.AwaitSend();
}

TEST(BatchingTagSink, BatchesRepeatsAndDropsWhenFull) {
  auto q = MakeChan<QueryTagBatch>(1);
  BatchingTagSink sink(q);
  // The first round leaves the batch one tag short of full. The other two rounds offer only
  // repeats, so nothing is flushed yet.
  for (int round = 0; round < 3; round++) {
    for (uint64_t i = 0; i < kQueryTagBatchMax - 1; i++) sink.Offer(i, "db", "x");
  }
  sink.Offer(1, "d", "bx");  // a near-miss of (1, "db", "x") is another tag
  EXPECT_EQ(q->Len(), 1u);   // the batch filled and went out
  auto b = q->TryRecv();
  ASSERT_TRUE(b.value);
  EXPECT_EQ(b.value->size(), kQueryTagBatchMax);
  EXPECT_EQ(b.value->back(), (QueryTag{1, "d", "bx"}));
  sink.Offer(5, "user", "u");
  sink.Flush();
  ASSERT_EQ(q->Len(), 1u);
  sink.Offer(6, "user", "u");
  sink.Flush();  // queue full: dropped
  EXPECT_EQ(sink.dropped_batches(), 1u);
  // The refused batch did not displace the one already waiting.
  EXPECT_EQ(*q->TryRecv().value, (QueryTagBatch{{5, "user", "u"}}));
}

TEST_F(TagsTest, TaskRunsUntilAnInputCloses) {
  // Rendezvous queues: a Send returns once the task took the item, and the task handles one
  // item at a time, so each Send also orders what the task sees.
  Chan<telemetry::Sample> samples(10);
  FakeClock clock(t0_);
  o_.clock = &clock;
  {
    SCOPED_TRACE("tags close");
    QueryTagQueue tags(0);
    Chan<Time> ticks(0);
    std::thread task(
        [&] { ProcessTags(tags, ticks, client_.get(), reporter_, "a", &samples, o_); });
    ASSERT_TRUE(tags.Send(QueryTagBatch{{1, "db", "a"}, {1, "db", "a"}}));
    tags.Close();
    task.join();
    // Samples come from ticks alone, and this run had none. Its pending tag is not sent either,
    // which the request count at the end of the test depends on.
    EXPECT_EQ(samples.Len(), 0u);
  }
  {
    SCOPED_TRACE("ticks close; a due tick flushes and sends the self-metrics");
    QueryTagQueue tags(0);
    Chan<Time> ticks(0);
    std::thread task(
        [&] { ProcessTags(tags, ticks, client_.get(), reporter_, "a", &samples, o_); });
    ASSERT_TRUE(tags.Send(QueryTagBatch{{1, "db", "a"}, {1, "db", "a"}}));
    ASSERT_TRUE(ticks.Send(t0_ + seconds(60)));
    // Waits for the flush's sample before closing the ticks, so the comparison covers a completed
    // tick.
    auto s = samples.Recv();
    ticks.Close();
    task.join();
    EXPECT_EQ(Points(s),
              (std::map<std::string, double>{{"agents.a.querytag.new.tput", 1},
                                             {"agents.a.querytag.sketch.definitely_seen.tput", 1},
                                             {"agents.a.querytag.sketch.never_seen.tput", 1}}));
    EXPECT_EQ(s->timestamp, 1'700'000'060u);
    // The send in flight was awaited before the task returned.
    EXPECT_EQ(Puts().size(), 1u);
  }
}

}  // namespace
}  // namespace nv::analytics::tags
