/*
 * Tests the queue's promises on buffered and rendezvous channels: order, refusal when full,
 * ownership of refused items, and what Close does to each side. Threaded tests pass results back
 * through a second channel with room for all of them, so reporting never blocks. Where a test
 * needs a sender to be waiting already, it uses Select to see the item on offer without taking it.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/select.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded; only a broken queue ever reaches it.
constexpr auto kDeadline = 30s;

TEST(Chan, BufferedOfferTryRecvAndCloseContract) {
  auto ch = MakeChan<std::string>(2);
  EXPECT_TRUE(ch->Offer("a"));
  EXPECT_TRUE(ch->Send("b"));
  EXPECT_FALSE(ch->Offer("c")) << "Offer on a full queue must fail without waiting";
  EXPECT_EQ(ch->Len(), 2u);

  EXPECT_TRUE(ch->Close());
  EXPECT_FALSE(ch->Close()) << "a second Close is harmless";
  EXPECT_FALSE(ch->Send("late")) << "a send after close reports failure";
  EXPECT_FALSE(ch->Offer("late"));

  // Receivers drain what was queued before the close, in order, then see the close.
  auto r = ch->TryRecv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, "a");
  EXPECT_EQ(ch->Recv(), "b");
  EXPECT_EQ(ch->Recv(), std::nullopt);
  r = ch->TryRecv();
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.closed);
}

TEST(Chan, MoveOnlyItemsStayWithTheCallerWhenRefused) {
  auto ch = MakeChan<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_TRUE(ch->Offer(std::move(first)));
  EXPECT_EQ(first, nullptr) << "a queued item belongs to the queue";
  // std::move is only a cast here; the queue moves from the item after accepting it, so a refusal
  // leaves the pointer intact.
  EXPECT_FALSE(ch->Offer(std::move(second)));
  ASSERT_NE(second, nullptr) << "a refused item must stay with the caller";
  EXPECT_EQ(*second, 2);
  ch->Close();
  // The queue is still full, so this Send returns only because the close ends its wait.
  EXPECT_FALSE(ch->Send(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(**ch->Recv(), 1);
}

TEST(Chan, TryRecvTellsEmptyFromClosed) {
  auto ch = MakeChan<int>(1);
  auto r = ch->TryRecv();
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.closed);
  ch->Close();
  r = ch->TryRecv();
  EXPECT_FALSE(r.empty());
  EXPECT_TRUE(r.closed);
}

TEST(Chan, RecvForGivesUpOnAnEmptyQueue) {
  auto ch = MakeChan<int>(1);
  auto r = ch->RecvFor(1ms);
  EXPECT_TRUE(r.empty());
}

TEST(Chan, SendWaitsWhileFullAndKeepsOrder) {
  auto ch = MakeChan<int>(1);
  auto results = MakeChan<bool>(10);
  std::thread sender([&] {
    for (int i = 0; i < 5; i++) results->Send(ch->Send(i));
  });
  for (int i = 0; i < 5; i++) {
    // A timed receive makes a stuck queue fail the test instead of hanging it.
    auto r = ch->RecvFor(kDeadline);
    ASSERT_TRUE(r) << "item " << i;
    EXPECT_EQ(*r.value, i);
  }
  sender.join();
  // The sender has been joined, so all five results are queued and TryRecv can't come too early.
  for (int i = 0; i < 5; i++) EXPECT_EQ(results->TryRecv().value, true);
}

TEST(Chan, CloseReleasesBlockedSenderWithFalse) {
  auto ch = MakeChan<int>(1);
  ASSERT_TRUE(ch->Send(1));
  auto result = MakeChan<bool>(1);
  std::thread sender([&] { result->Send(ch->Send(2)); });
  // Close may run before or after the sender blocks. The single slot stays taken either way, so
  // Send(2) has to return false.
  ch->Close();
  auto r = result->RecvFor(kDeadline);
  ASSERT_TRUE(r) << "the blocked sender was not released by Close";
  EXPECT_FALSE(*r.value);
  sender.join();
  // A buffered queue keeps its accepted items through Close, unlike a rendezvous, which withdraws
  // them.
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->Recv(), std::nullopt);
}

TEST(Chan, RendezvousSendReturnsOnlyAfterTheItemIsTaken) {
  auto ch = MakeChan<int>(0);
  // At capacity 0 an Offer needs more waiting receivers than queued items; here both are 0.
  EXPECT_FALSE(ch->Offer(7)) << "no receiver is waiting";
  std::atomic<bool> returned{false};
  std::atomic<bool> ok{false};
  std::thread sender([&] {
    ok = ch->Send(42);
    returned = true;
  });
  // Wait until the item is on offer, without taking it: the sender must still be waiting.
  SelectOptions opts{.deadline = RealClock().Now() + kDeadline};
  ASSERT_EQ(Select(opts, OnReady(ch)), 0);
  // This can't race: the sender holds ticket 0 and waits for the taken count to pass it, which
  // happens only at the Recv below.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch->Recv(), 42);
  sender.join();
  EXPECT_TRUE(ok.load());
}

TEST(Chan, RendezvousSendFailsWhenClosedBeforeTaken) {
  auto ch = MakeChan<int>(0);
  auto result = MakeChan<bool>(1);
  std::thread sender([&] { result->Send(ch->Send(1)); });
  SelectOptions opts{.deadline = RealClock().Now() + kDeadline};
  // Close must find the item already on offer. Closing earlier would make Send fail at its first
  // check and leave the withdrawal untested.
  ASSERT_EQ(Select(opts, OnReady(ch)), 0);
  ch->Close();
  auto r = result->RecvFor(kDeadline);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r.value);
  sender.join();
  // The withdrawn item is not delivered after the close.
  EXPECT_EQ(ch->Recv(), std::nullopt);
}

// No thread needs to be waiting before Close: a Recv that starts afterwards returns at once, so
// either order releases all four.
TEST(Chan, ClosedSignalReleasesEveryWaiter) {
  auto done = MakeSignal();
  auto released = MakeChan<int>(4);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&, i] {
      done->Recv();
      released->Send(i);
    });
  }
  done->Close();
  std::vector<int> seen;
  for (int i = 0; i < 4; i++) {
    auto r = released->RecvFor(kDeadline);
    ASSERT_TRUE(r);
    seen.push_back(*r.value);
  }
  for (auto& t : waiters) t.join();
  // Threads wake in no fixed order, so only the set of released waiters is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

// Several senders and receivers on one small queue: nothing lost, nothing duplicated, and each
// sender's items reach any one receiver in the order sent.
TEST(Chan, ManySendersAndReceivers) {
  // Capacity 0 takes the rendezvous path, 1 makes senders block often, and 8 lets several items
  // queue up.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{8}}) {
    SCOPED_TRACE(cap);
    constexpr int kSenders = 4, kReceivers = 3, kPerSender = 2000;
    auto ch = MakeChan<int>(cap);
    std::vector<std::vector<int>> got(kReceivers);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; r++) {
      // Each receiver appends only to its own vector, and got is never resized, so no lock is
      // needed; the joins come before the reads.
      threads.emplace_back([&, r] {
        while (auto v = ch->Recv()) got[r].push_back(*v);
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&, s] {
        // The value encodes its sender: item 5 of sender 3 is 3 * 2000 + 5 = 6005, and 6005 / 2000
        // gives 3 back.
        for (int i = 0; i < kPerSender; i++) ASSERT_TRUE(ch->Send(s * kPerSender + i));
      });
    }
    for (auto& t : senders) t.join();
    // Closing before the senders are joined would make some sends fail. Receivers end only after
    // this close, so their join has to follow it.
    ch->Close();
    for (auto& t : threads) t.join();

    std::vector<int> all;
    for (const auto& g : got) {
      // Starting at -1 lets item 0 of sender 0 pass the strict comparison, which also catches a
      // duplicate within one receiver.
      std::vector<int> last(kSenders, -1);
      for (int v : g) {
        EXPECT_LT(last[v / kPerSender], v) << "order broken for sender " << v / kPerSender;
        last[v / kPerSender] = v;
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // The size is asserted first so that the indexing below stays in range. 8000 sorted values
    // equal to 0 to 7999 rule out both losses and duplicates.
    ASSERT_EQ(all.size(), size_t{kSenders * kPerSender});
    for (int i = 0; i < kSenders * kPerSender; i++) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
}  // namespace nv
