#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/digestqueue/digest_queue.h"
#include "analytics/digestqueue/u64dllist.h"
#include "analytics/digestqueue/u64lru.h"
#include "api_standin/standin.h"
#include "core/clock.h"
#include "report/testing_log.h"

namespace nv::analytics::digestqueue {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// ---- the index-linked list ----

TEST(U64DlList, OperationsKeepOrderAndReuseFreeSlots) {
  // A new list hands out its slots in the order 0, 1, 2, and the steps below rely on those
  // indexes.
  u64dllist::List l(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(11), 1u);
  EXPECT_EQ(l.PushBack(12), 2u);
  EXPECT_THAT(l.Values(), ElementsAre(10, 11, 12));

  // The steps share one list, so each expected order builds on the step before. After "middle
  // moves" the slots run 1, 0, 2, which reads 11, 10, 12; adding or reordering a step shifts all
  // later indexes.
  struct Step {
    const char* what;
    std::function<void()> op;
    std::vector<uint64_t> want;
  } steps[] = {
      {"back stays", [&] { l.MoveToBack(2); }, {10, 11, 12}},
      {"front moves", [&] { l.MoveToBack(0); }, {11, 12, 10}},
      {"middle moves", [&] { l.MoveToBack(2); }, {11, 10, 12}},
      {"remove middle", [&] { EXPECT_EQ(l.Remove(0), 10u); }, {11, 12}},
      {"push reuses the freed slot", [&] { EXPECT_EQ(l.PushBack(13), 0u); }, {11, 12, 13}},
      {"force evicts the front",
       [&] {
         // Slot 1 holds 11 at the front. Evicting it puts slot 1 on top of the free stack, so 14
         // lands in the same slot and both indexes are 1.
         auto f = l.ForceBack(14);
         EXPECT_EQ(f.evicted_index, 1);
         EXPECT_EQ(f.evicted_value, 11u);
         EXPECT_EQ(f.index, 1u);
       },
       {12, 13, 14}},
      {"remove front", [&] { EXPECT_EQ(l.Remove(2), 12u); }, {13, 14}},
      {"force with room evicts nothing",
       [&] { EXPECT_EQ(l.ForceBack(15).evicted_index, -1); },
       {13, 14, 15}},
      {"remove all",
       [&] {
         // Slots 0, 1 and 2 now hold 13, 14 and 15. The third removal takes the branch that resets
         // the front, which the next step's push depends on.
         l.Remove(0);
         l.Remove(1);
         l.Remove(2);
       },
       {}},
      {"push into emptied list", [&] { l.PushBack(16); }, {16}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.op();
    EXPECT_THAT(l.Values(), ElementsAreArray(s.want));
    // The length is a counter kept apart from the links, so it could be wrong even when the walk
    // gives the right values.
    EXPECT_EQ(l.Len(), s.want.size());
  }
}

TEST(U64DlListDeathTest, BadCapacityAndBadRemovesAreFatal) {
  // EXPECT_EXIT runs its statement in a child process, so the fatal exit with status 1 does not
  // end the test run.
  EXPECT_EXIT(u64dllist::List(0), testing::ExitedWithCode(1), "invalid list capacity");
  EXPECT_EXIT(
      {
        u64dllist::List l(2);
        l.Remove(0);
      },
      testing::ExitedWithCode(1), "Remove and item not present");
  // Index 1 is within the capacity but was never handed out, so only its unset next link marks it
  // as free.
  EXPECT_EXIT(
      {
        u64dllist::List l(2);
        l.PushBack(1);
        l.Remove(1);  // free slot
      },
      testing::ExitedWithCode(1), "Remove and item not present");
  // Index 7 must be turned down by the range check before the node array is read.
  EXPECT_EXIT(
      {
        u64dllist::List l(2);
        l.PushBack(1);
        l.Remove(7);  // out of range
      },
      testing::ExitedWithCode(1), "Remove and item not present");
}

TEST(U64Lru, PushOutcomesAndEviction) {
  u64lru::Lru lru(2);
  using O = u64lru::PushOutcome;
  EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t{0}, O::kInserted));
  EXPECT_EQ(lru.Push(2), std::make_pair(uint64_t{0}, O::kInserted));
  EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t{0}, O::kRefreshed));  // 2 is now least recent
  // The order before this push is 2, 1, since pushing 1 again refreshed it; 3 therefore displaces
  // 2 and leaves 1, 3.
  EXPECT_EQ(lru.Push(3), std::make_pair(uint64_t{2}, O::kEvicted));
  EXPECT_THAT(lru.Values(), ElementsAre(1, 3));
  EXPECT_TRUE(lru.Evict(1));
  EXPECT_FALSE(lru.Evict(1));
  EXPECT_FALSE(lru.Contains(2));
  // Evicting 1 left only 3, so 4 finds room and nothing is displaced.
  EXPECT_EQ(lru.Push(4), std::make_pair(uint64_t{0}, O::kInserted));
  EXPECT_EQ(lru.Len(), 2u);
}

// ---- queueing ----

TEST(DigestQueue, QueueingRemembersRecentFamilies) {
  // A queue of 100 cannot fill up here, so the outcomes depend on the table of three alone.
  DigestQueue q(100, 3, 0);
  EXPECT_EQ(q.QueueQueryDigest(0, "select ?"), QueueStatus::kIgnored);
  EXPECT_EQ(q.QueueQueryDigest(7, ""), QueueStatus::kIgnored);
  EXPECT_EQ(q.QueueQueryDigest(1, "select ?"), QueueStatus::kQueued);
  EXPECT_EQ(q.QueueQueryDigest(1, "select ?"), QueueStatus::kIgnored);
  // Three other families push it out of a table of three.
  for (uint64_t id : {2, 3, 4}) EXPECT_EQ(q.QueueQueryDigest(id, "x"), QueueStatus::kQueued);
  EXPECT_FALSE(q.Known(1));
  // The table held 2, 3, 4, so queueing 1 again drops 2 and leaves 3, 4, 1.
  EXPECT_EQ(q.QueueQueryDigest(1, "select ?"), QueueStatus::kQueued);
  // A repeat refreshes: 3 is now the least recent and goes first.
  EXPECT_EQ(q.QueueQueryDigest(3, "x"), QueueStatus::kIgnored);
  // After the refresh the order is 4, 1, 3; family 5 pushes out 4 and leaves 1, 3, 5.
  EXPECT_EQ(q.QueueQueryDigest(5, "x"), QueueStatus::kQueued);
  EXPECT_FALSE(q.Known(4));
  EXPECT_TRUE(q.Known(3));
}

TEST(DigestQueue, FullQueueRemembersNothing) {
  // No sender drains this queue, and the table has ten times its room, so kFull can only come from
  // the queue.
  DigestQueue q(kDefaultQueueSize, 20000, 0);
  for (uint64_t id = 1; id <= kDefaultQueueSize; id++) {
    ASSERT_EQ(q.QueueQueryDigest(id, "d"), QueueStatus::kQueued);
  }
  EXPECT_EQ(q.QueueQueryDigest(5000, "d"), QueueStatus::kFull);
  EXPECT_FALSE(q.Known(5000));
  // Had the first refusal been remembered, this call would return kIgnored and the family would be
  // lost until it aged out.
  EXPECT_EQ(q.QueueQueryDigest(5000, "d"), QueueStatus::kFull);
}

TEST(DigestQueueDeathTest, ZeroCapacityIsFatal) {
  EXPECT_EXIT(NewDigestQueue(2000, 0, 0, nullptr, MakeChan<Time>(1), nullptr),
              testing::ExitedWithCode(1), "invalid list capacity");
}

// ---- sending, against the API stand-in ----

class SenderTest : public testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs without its
  // server.
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    api::SetBaseUri(standin_.BaseUrl());
    client_ = api::Client::NewClient("tok");
    client_->SetTimeout(std::chrono::seconds(20));
    state_ = checkins_.StartWithTimeout(kCheckinName, Duration(0));
  }
  // The identifiers must be new to the queue's table, or the status is kIgnored. A failed
  // assertion leaves only this helper, not the test that called it.
  void Queue(DigestQueue& q, uint64_t first, uint64_t n) {
    for (uint64_t id = first; id < first + n; id++) {
      ASSERT_EQ(q.QueueQueryDigest(id, "select ?"), QueueStatus::kQueued);
    }
  }
  // The number of records of each PUT /v2/queries so far, and forgets them.
  std::vector<size_t> Batches() {
    // Each body is a JSON array, so its size is the number of records in that batch.
    std::vector<size_t> out;
    for (const json& r : standin_.Requests()) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/queries");
      out.push_back(json::parse(r["body"].get<std::string>()).size());
    }
    standin_.Clear();
    return out;
  }
  void FailSends() {
    standin_.Script({{"method", "PUT"}, {"path", "/v2/queries"}, {"status", 500}});
  }

  standin::ApiStandIn standin_;
  std::shared_ptr<api::Client> client_;
  // Must be declared before checkins_, whose initializer uses it; members are built in declaration
  // order and destroyed in reverse.
  FakeClock clock_;
  report::Checkins checkins_{clock_};
  std::shared_ptr<report::State> state_;
};

TEST_F(SenderTest, BatchesAdaptToBacklog) {
  struct Case {
    const char* name;
    uint64_t queued;
    int ticks;
    std::vector<size_t> want;
  } cases[] = {
      // Three full batches, then the rest: no growth once less than a batch is left.
      {"200 pending", 200, 5, {64, 64, 64, 8}},
      // A steady backlog doubles the batch after the third full one.
      {"500 pending", 500, 5, {64, 64, 64, 128, 128}},
  };
  // 200 is 3 x 64 + 8, so the fifth tick has nothing to send. With 500, three batches of 64 leave
  // 308, and two of 128 leave 52 unsent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue and sender for each case start again at a batch size of 64 with an empty table.
    DigestQueue q(kDefaultQueueSize, 20000, 0);
    Sender s(q, std::make_shared<ClientBulkCreator>(client_), *state_);
    Queue(q, 1, c.queued);
    for (int i = 0; i < c.ticks; i++) EXPECT_EQ(s.Tick(), Sender::Step::kContinue);
    EXPECT_EQ(Batches(), c.want);
    EXPECT_EQ(state_->Get(), "OK");
  }
}

TEST_F(SenderTest, FailuresHalveTheBatchAndABigBacklogIsForgotten) {
  FailSends();
  report::CapturedLog log;
  {
    SCOPED_TRACE("small backlog: kept, batch halves down to 1");
    DigestQueue q(kDefaultQueueSize, 20000, 0);
    Sender s(q, std::make_shared<ClientBulkCreator>(client_), *state_);
    Queue(q, 1, 10);
    std::vector<size_t> sizes;
    for (int i = 0; i < 8; i++) {
      s.Tick();
      sizes.push_back(s.batch_size());
    }
    // Each request carries the smaller of the 10 pending records and the current batch size: 64,
    // 32 and 16 all give 10, then 8, 4, 2, 1. The sizes are read after each tick, so they run one
    // halving ahead and stop at 1.
    EXPECT_EQ(Batches(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1}));
    EXPECT_EQ(sizes, (std::vector<size_t>{32, 16, 8, 4, 2, 1, 1, 1}));
    EXPECT_EQ(s.pending(), 10u);
    EXPECT_TRUE(q.Known(1));
    EXPECT_EQ(state_->Get(), "Error");
  }
  {
    SCOPED_TRACE("more than half the queue pending: dropped and forgotten");
    DigestQueue q(kDefaultQueueSize, 20000, 0);
    Sender s(q, std::make_shared<ClientBulkCreator>(client_), *state_);
    // 1001 is the first count above half of the queue's 2000. One failed batch of 64 then also
    // drops the 937 records that were never sent.
    Queue(q, 1, 1001);
    s.Tick();
    EXPECT_EQ(Batches(), (std::vector<size_t>{64}));
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.batch_size(), 32u);
    EXPECT_FALSE(q.Known(1));
    EXPECT_FALSE(q.Known(1001));
    // Forgetting is what lets a dropped family be offered again at its next sighting.
    EXPECT_EQ(q.QueueQueryDigest(1, "select ?"), QueueStatus::kQueued);
  }
  // Eight failed ticks above and one here make nine warnings at least.
  EXPECT_GE(log.Count("[WARN]"), 9);
  EXPECT_THAT(log.Text(), HasSubstr("error sending 64 digests to the API: "));
}

TEST_F(SenderTest, ExactBodiesAndObfuscation) {
  struct Case {
    int obfuscation;
    const char* body;
  } cases[] = {
      {0, R"([{"id":"42","created":0,"type":"","digest":"select ?","tags":null}])"},
      {1, R"([{"id":"42","created":0,"type":"","digest":"select ?","tags":null}])"},
      {2, R"([{"id":"42","created":0,"type":"","digest":"","tags":null}])"},
  };
  // Bodies are compared as text, so key order and the identifier written as a string count too.
  // Levels 0 and 1 send the digest as it is, level 2 sends it empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obfuscation);
    DigestQueue q(kDefaultQueueSize, 20000, c.obfuscation);
    Sender s(q, std::make_shared<ClientBulkCreator>(client_), *state_);
    EXPECT_EQ(q.QueueQueryDigest(42, "select ?"), QueueStatus::kQueued);
    s.Tick();
    json recs = standin_.Requests();
    standin_.Clear();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["body"], c.body);
  }
}

TEST_F(SenderTest, FlushLogLines) {
  report::CapturedLog log;
  DigestQueue q(kDefaultQueueSize, 20000, 0);
  Sender s(q, std::make_shared<ClientBulkCreator>(client_), *state_);
  Queue(q, 1, 8);
  s.Tick();
  // Identifiers appear as 16 hex digits; six are listed and the other two of the eight are only
  // counted.
  EXPECT_EQ(log.Count("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 "
                      "0000000000000004 0000000000000005 0000000000000006 ...(2 more)]"),
            1);
  EXPECT_EQ(log.Count("Sent 8 Digests to the API without error"), 1);
  Queue(q, 0x1a, 1);
  s.Tick();
  EXPECT_EQ(log.Count("-> QueryAPI: [000000000000001a]"), 1);
  // Nothing pending: nothing sent.
  s.Tick();
  EXPECT_EQ(Batches(), (std::vector<size_t>{8, 1}));
}

// ---- the sender task ----

TEST_F(SenderTest, TaskSendsPendingOnCloseAndEnds) {
  auto ticks = MakeChan<Time>(0);  // a rendezvous: Send returns once the task took the tick
  auto quit = MakeSignal();
  // Passing the fixture's registry keeps the check-in out of the process-wide one and lets the
  // test read its status.
  auto q = NewDigestQueue(
      kDefaultQueueSize, 20000, 0, std::make_shared<ClientBulkCreator>(client_), ticks,
      [quit] { quit->Close(); }, &checkins_);
  EXPECT_EQ(checkins_.Tasks()[kCheckinName].status, "Started");
  Queue(*q, 1, 100);
  // With a rendezvous, a tick is taken only once the previous one was handled: after the
  // third send the batches of 64 and 36 have gone out and nothing is pending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks->Send(Time{}));
  Queue(*q, 200, 10);
  q->Close();
  // The quit function runs after the last send, so the requests are complete once this returns.
  quit->Recv();
  // What arrived after the last tick goes out at the close.
  EXPECT_EQ(Batches(), (std::vector<size_t>{64, 36, 10}));
  // The exit is reported on the sender's task after quit, so it has to be polled. The 3000 rounds
  // of 10 ms cap the wait at about 30 seconds, after which the check below fails instead of
  // hanging.
  for (int i = 0; i < 3000 && checkins_.Tasks()[kCheckinName].status != "ExitedOK"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(checkins_.Tasks()[kCheckinName].status, "ExitedOK");
  EXPECT_EQ(q->QueueQueryDigest(999, "x"), QueueStatus::kFull);  // closed: nothing queued
}

TEST_F(SenderTest, TaskEndsWhenTicksStop) {
  auto ticks = MakeChan<Time>(1);
  auto quit = MakeSignal();
  auto q = NewDigestQueue(
      kDefaultQueueSize, 20000, 0, std::make_shared<ClientBulkCreator>(client_), ticks,
      [quit] { quit->Close(); }, &checkins_);
  // The queue itself stays open here: the end of the ticks alone must stop the task.
  ticks->Close();
  quit->Recv();
  // The quit function runs first; the check-in's exit follows it.
  for (int i = 0; i < 3000 && checkins_.Tasks()[kCheckinName].status != "ExitedOK"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(checkins_.Tasks()[kCheckinName].status, "ExitedOK");
  EXPECT_TRUE(Batches().empty());
}

}  // namespace
}  // namespace nv::analytics::digestqueue
