/*
 * Exercises Select on ready, closed and empty queues, with deadlines, stop requests and competing
 * threads. In the FakeClock and stop-token tests the waiting Select runs on a helper thread and
 * passes its answer back through a queue, which the main thread reads with a time limit.
 */
#include "core/select.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nv {
namespace {

using namespace std::chrono_literals;

// Real-time limit for waits that normally end quickly.
constexpr auto kDeadline = 30s;

TEST(Select, ReceivesFromWhicheverQueueIsReadyAcrossTypes) {
  auto ints = MakeChan<int>(1);
  auto texts = MakeChan<std::string>(1);
  std::optional<int> i;
  std::optional<std::string> s;

  texts->Send("x");
  EXPECT_EQ(Select(OnRecv(ints, i), OnRecv(texts, s)), 1);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(texts->Len(), 0u) << "the chosen item is taken by Select";

  // A closed and drained queue is ready too, with an empty item.
  ints->Close();
  // A stale value, so the check below proves that Select empties the optional on a close.
  i = 5;
  EXPECT_EQ(Select(OnRecv(ints, i), OnRecv(texts, s)), 0);
  EXPECT_EQ(i, std::nullopt);
}

TEST(Select, OnReadyLeavesTheItemInTheQueue) {
  auto ch = MakeChan<int>(1);
  ch->Send(3);
  EXPECT_EQ(Select(OnReady(ch)), 0);
  EXPECT_EQ(ch->TryRecv().value, 3);
}

TEST(Select, WakesWhenAnotherTaskSends) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<std::string>(0);
  // The send may start before or after Select begins to wait; both orders must work.
  std::thread sender([&] { b->Send("late"); });
  std::optional<int> ai;
  std::optional<std::string> bs;
  SelectOptions opts{.deadline = RealClock().Now() + kDeadline};
  EXPECT_EQ(Select(opts, OnRecv(a, ai), OnRecv(b, bs)), 1);
  EXPECT_EQ(bs, "late");
  sender.join();
}

TEST(Select, FakeClockDeadline) {
  FakeClock clock;
  auto ch = MakeChan<int>(1);
  auto result = MakeChan<int>(2);
  auto select_once = [&] {
    std::optional<int> v;
    // The deadline is taken when the lambda runs, so the second run starts from the advanced
    // clock: 4s + 5s = 9s.
    SelectOptions opts{.clock = &clock, .deadline = clock.Now() + 5s};
    result->Send(Select(opts, OnRecv(ch, v)));
  };

  // Advancing short of the deadline does not end the wait: the item sent afterwards wins.
  std::thread t1(select_once);
  // Advancing before the thread sleeps could move the clock before the deadline is computed, which
  // would push the deadline out of reach.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(4s);
  ch->Send(1);
  auto r = result->RecvFor(kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 0);
  t1.join();

  // Advancing to the deadline ends it.
  std::thread t2(select_once);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // Lands exactly on the 9s deadline, which is enough because Select compares with >=.
  clock.Advance(5s);
  r = result->RecvFor(kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, kSelectTimeout);
  t2.join();
}

TEST(Select, PassedDeadlinePollsOnce) {
  FakeClock clock;
  auto ch = MakeChan<int>(1);
  std::optional<int> v;
  SelectOptions opts{.clock = &clock, .deadline = clock.Now()};
  EXPECT_EQ(Select(opts, OnRecv(ch, v)), kSelectTimeout);
  ch->Send(9);
  EXPECT_EQ(Select(opts, OnRecv(ch, v)), 0) << "a ready queue wins over a passed deadline";
  EXPECT_EQ(v, 9);
}

TEST(Select, StopToken) {
  auto ch = MakeChan<int>(1);
  std::stop_source stop;
  auto result = MakeChan<int>(1);
  std::thread waiter([&] {
    std::optional<int> v;
    result->Send(Select(SelectOptions{.stop = stop.get_token()}, OnRecv(ch, v)));
  });
  // May come before or after the thread enters Select: the early case is caught by a check of the
  // token, the late one by the stop callback.
  stop.request_stop();
  auto r = result->RecvFor(kDeadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, kSelectStopped);
  waiter.join();

  // A requested stop wins over a ready queue, and the item stays queued.
  ch->Send(1);
  std::optional<int> v;
  EXPECT_EQ(Select(SelectOptions{.stop = stop.get_token()}, OnRecv(ch, v)), kSelectStopped);
  EXPECT_EQ(ch->Len(), 1u);
}

TEST(Select, NoQueueStarvesAnother) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  int picked[2] = {0, 0};
  for (int k = 0; k < 1000; k++) {
    // The queue not picked in the previous round is still full, so a send that waits for room
    // would hang here.
    a->Offer(0);
    b->Offer(0);
    std::optional<int> x, y;
    // Without a deadline or stop token the answer is always a case index, so it can index the
    // array directly.
    picked[Select(OnRecv(a, x), OnRecv(b, y))]++;
  }
  EXPECT_GT(picked[0], 0);
  EXPECT_GT(picked[1], 0);
}

// Two tasks select over the same pair of queues (different item types) while senders fill
// them: every item is received exactly once, and both tasks end on the closes.
TEST(Select, CompetingSelectorsReceiveEachItemOnce) {
  constexpr int kItems = 3000;
  auto nums = MakeChan<int>(4);
  auto words = MakeChan<std::string>(0);
  // One vector per thread, read only after the joins, so no lock is needed.
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      bool nums_open = true, words_open = true;
      while (nums_open || words_open) {
        // Fresh in each round, so an empty optional after the Select means that the chosen queue
        // has closed.
        std::optional<int> n;
        std::optional<std::string> w;
        // A closed queue stays ready; wait only on the open ones.
        int which;
        if (nums_open && words_open) {
          which = Select(OnRecv(nums, n), OnRecv(words, w));
        } else if (nums_open) {
          which = Select(OnRecv(nums, n));
        } else {
          // A lone case has index 0; it is mapped to 1 so that the branches below still tell the
          // queues apart.
          which = Select(OnRecv(words, w)) == 0 ? 1 : -1;
        }
        if (which == 0) {
          if (n)
            got[r].push_back(*n);
          else
            nums_open = false;
        } else {
          if (w)
            got[r].push_back(std::stoi(*w));
          else
            words_open = false;
        }
      }
    });
  }
  std::thread s1([&] {
    // Even numbers go here and odd ones to the other queue, so together they cover 0 to 2999 once
    // each.
    for (int i = 0; i < kItems; i += 2) nums->Send(i);
  });
  std::thread s2([&] {
    for (int i = 1; i < kItems; i += 2) words->Send(std::to_string(i));
  });
  s1.join();
  s2.join();
  // Close only after both senders have finished, so that no send meets a closed queue.
  nums->Close();
  words->Close();
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates, so an item received twice would show in the size.
  std::multiset<int> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  ASSERT_EQ(all.size(), size_t{kItems});
  int expect = 0;
  // Iteration is in ascending order, so each value must equal its position.
  for (int v : all) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace nv
