/*
 * Tests the ticker mostly on a fake clock that moves only when a test moves it, which turns
 * schedules and losses into exact counts. A typical test subscribes, calls C to start the
 * subscription, aligns to the first whole second and then steps second by second, reading the
 * queues in between. LoopDone is awaited before a fake clock goes away and where the clock task
 * must have closed the queues. The last tests build their own tickers, some of them on the real
 * clock.
 */
#include "ticker/ticker.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/panic.h"

namespace nv::ticker {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
// Starting 300 ms past a whole second puts the first tick 700 ms away, which is the distance Align
// moves.
const Time kStart = Time(1'700'000'000s + 300ms);

// Drives a 1 s ticker aligned to whole seconds with a fake clock. Step moves the clock and
// returns once the clock task has handled the move and waits again, so every test sees
// exactly the deliveries it caused.
class TickerTest : public testing::Test {
 protected:
  void SetUp() override {
    ticker_ = New(1s, 1s, clock_);
    // The task must have read the clock and planned its first wait before a test moves the clock;
    // otherwise it would align from the later time.
    ASSERT_TRUE(clock_.AwaitWaits(1)) << "the clock task never waited for the whole second";
  }
  void TearDown() override {
    // Has no further effect where the test has already stopped the ticker.
    ticker_->Stop();
    // The clock task uses clock_, which dies with the fixture.
    ASSERT_FALSE(ticker_->LoopDone()->RecvFor(kDeadline).empty());
  }

  void Step(Duration d = 1s) {
    // Read before the move: afterwards the count might already include the new wait, and
    // AwaitWaits would look for one more that never comes.
    uint64_t waits = clock_.Waits();
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitWaits(waits + 1)) << "the clock task did not tick";
  }
  // Moves to the first whole second, where the first tick is delivered.
  void Align() { Step(700ms); }

  // Takes the waiting tick, if there is one, without blocking. The call to C also starts the
  // subscription, so on an unstarted one this changes what later ticks do.
  static std::optional<Time> Pending(const std::shared_ptr<Subscriber>& sub) {
    return sub->C()->TryRecv().value;
  }
  // Drains the queue; true once it turns out closed.
  static bool IsClosed(const std::shared_ptr<Subscriber>& sub) {
    for (;;) {
      auto r = sub->C()->RecvFor(kDeadline);
      // No tick means either closed or timed out, and only the first gives true.
      if (!r) return r.closed;
    }
  }

  FakeClock clock_{kStart};
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(TickerTest, TicksOnWholeSecondsStampedWithTheClock) {
  auto sub = ticker_->Subscribe("getDebugVars");
  auto ch = sub->C();
  clock_.Advance(600ms);  // short of the whole second: no tick
  // Together with the 600 ms this makes the 700 ms to the whole second.
  Step(100ms);
  EXPECT_EQ(ch->TryRecv().value, Time(1'700'000'001s));
  Step();
  EXPECT_EQ(ch->TryRecv().value, Time(1'700'000'002s));
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(sub->Name(), "getDebugVars");
}

TEST_F(TickerTest, SlowSubscriberLosesTicksAndTheyAreCounted) {
  auto slow = ticker_->Subscribe("slow");
  auto fast = ticker_->Subscribe("fast");
  slow->C();
  fast->C();
  Align();
  // Both take the alignment tick, so the loop begins with empty queues.
  Pending(slow);
  Pending(fast);
  for (int i = 1; i <= 6; i++) {
    Step();
    EXPECT_TRUE(Pending(fast));
    // Reading every other second: the tick of the second before was replaced.
    if (i % 2 == 0) {
      EXPECT_EQ(Pending(slow), Time(1'700'000'001s + std::chrono::seconds(i)));
    }
  }
  // The slow reader's ticks of steps 1, 3 and 5 were replaced at steps 2, 4 and 6.
  EXPECT_EQ(ticker_->Dropped(), 3);
  const std::map<std::string, int64_t> want = {{"fast", 0}, {"slow", 3}, {"ticker", 3}};
  EXPECT_EQ(ticker_->DroppedDetails(), want);
}

TEST_F(TickerTest, SetPeriodSchedules) {
  struct Case {
    const char* name;
    int period, phase;
    bool tick_pending;  // a tick waits in the queue when SetPeriod is called
    // The steps, counted from the SetPeriod call, at which a tick must arrive.
    std::vector<int> want_steps;
  };
  const Case cases[] = {
      {"every tick", 1, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"phase 4 of 5: next tick, then every fifth", 5, 4, false, {1, 6, 11}},
      {"phase 0 of 5: the fifth tick", 5, 0, false, {5, 10}},
      {"phase 2 of 5", 5, 2, false, {3, 8}},
      {"phase out of range: next tick", 5, 7, false, {1, 6, 11}},
      {"negative phase: next tick", 5, -1, false, {1, 6, 11}},
      {"discarded pending tick shortens the wait", 5, 0, true, {4, 9}},
      {"paused", 0, 0, false, {}},
      {"negative period pauses", -3, 0, false, {}},
  };
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (const auto& c : cases) subs.push_back(ticker_->Subscribe(c.name));
  // Started before the alignment and still at period 1, each subscription gets the tick that
  // SetPeriod later finds waiting, unless the test takes it first.
  for (auto& s : subs) s->C();
  Align();
  for (size_t i = 0; i < subs.size(); i++) {
    if (!cases[i].tick_pending) Pending(subs[i]);
    subs[i]->SetPeriod(cases[i].period, cases[i].phase);
    if (cases[i].tick_pending) {
      EXPECT_FALSE(Pending(subs[i])) << cases[i].name << ": pending tick not discarded";
    }
  }
  std::vector<std::vector<int>> got(subs.size());
  for (int step = 1; step <= 12; step++) {
    Step();
    for (size_t i = 0; i < subs.size(); i++) {
      if (Pending(subs[i])) got[i].push_back(step);
    }
  }
  for (size_t i = 0; i < subs.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want_steps);
  }
  // Every queue is read after each step, and a tick discarded by SetPeriod is not a loss.
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, PauseAndResume) {
  auto sub = ticker_->Subscribe("TagSyncer");
  sub->C();
  Align();
  EXPECT_TRUE(Pending(sub));
  sub->SetPeriod(0, 0);
  for (int i = 0; i < 5; i++) Step();
  EXPECT_FALSE(Pending(sub)) << "a paused subscription got a tick";
  // Resuming counts from here: 60 - 0 - 1 = 59 ticks are skipped, so the 60th step delivers.
  sub->SetPeriod(60, 0);
  for (int i = 1; i <= 120; i++) {
    Step();
    bool want = i == 60 || i == 120;
    ASSERT_EQ(Pending(sub).has_value(), want) << "step " << i;
  }
  // Setting the same period again keeps a waiting tick.
  for (int i = 0; i < 60; i++) Step();
  // The phase differs from before, but only a change of period discards a tick.
  sub->SetPeriod(60, 59);
  EXPECT_TRUE(Pending(sub));
}

TEST_F(TickerTest, SubscribingAgainReplacesAndKeepsTheLostCount) {
  auto first = ticker_->Subscribe("DigestQueue");
  auto first_ch = first->C();
  Align();
  Step();  // the untaken tick of the alignment is lost
  EXPECT_EQ(ticker_->DroppedDetails()["DigestQueue"], 1);

  auto second = ticker_->Subscribe("DigestQueue");
  // The old queue is closed; what was waiting in it can still be read.
  EXPECT_TRUE(first_ch->Recv());
  EXPECT_EQ(first_ch->Recv(), std::nullopt);
  EXPECT_EQ(ticker_->DroppedDetails()["DigestQueue"], 1);

  // A late Unsubscribe of the replaced one leaves the new one in place.
  first->Unsubscribe();
  second->C();
  Step();
  Step();
  // One loss carried over from the first subscription, plus the tick that the second Step
  // replaced.
  EXPECT_EQ(ticker_->DroppedDetails()["DigestQueue"], 2);
  EXPECT_EQ(ticker_->Dropped(), 2);
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{DigestQueue(chClosed:false)}, stopChClosed:false, "
            "finishChClosed:false, dropped:2}");
}

TEST_F(TickerTest, StopClosesQueuesAndFinishWaitsForEveryUnsubscribe) {
  auto a = ticker_->Subscribe("SendLoop");
  auto b = ticker_->Subscribe("FeatureSendLoop");
  auto dry = ticker_->DrySubscribe("sendQuerySamplesToAPI");
  auto lazy = ticker_->Subscribe("never-started");
  a->C();
  b->C();
  EXPECT_TRUE(IsClosed(dry)) << "a dry subscription's queue is closed at once";
  Align();
  // Names are in byte order, so capitals come before small letters.
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{FeatureSendLoop(chClosed:false),SendLoop(chClosed:false),"
            "never-started(chClosed:false),sendQuerySamplesToAPI(chClosed:true)}, "
            "stopChClosed:false, finishChClosed:false, dropped:0}");

  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  // Stop only signals. The clock task closes the queues, and LoopDone tells that it has done so.
  ASSERT_FALSE(ticker_->LoopDone()->RecvFor(kDeadline).empty());
  EXPECT_TRUE(Pending(a)) << "the tick delivered before the stop is still readable";
  EXPECT_TRUE(IsClosed(a));
  EXPECT_TRUE(IsClosed(b));
  EXPECT_TRUE(IsClosed(lazy));
  EXPECT_TRUE(IsClosed(ticker_->Subscribe("late"))) << "subscribing after Stop";

  // FinishCh is checked before each Unsubscribe, since it must stay open while even one
  // subscription remains, although all their queues are closed by now.
  for (auto* sub : {&a, &b, &dry, &lazy}) {
    EXPECT_TRUE(ticker_->FinishCh()->TryRecv().empty()) << "finished too early";
    (*sub)->Unsubscribe();
  }
  EXPECT_TRUE(ticker_->FinishCh()->TryRecv().empty()) << "\"late\" is still subscribed";
  // Dropping the earlier handle did not end that subscription, so the name has to be taken over to
  // unsubscribe it.
  ticker_->Subscribe("late")->Unsubscribe();  // replaces it, then leaves
  EXPECT_TRUE(ticker_->FinishCh()->TryRecv().closed);
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST_F(TickerTest, SubscriptionThatNeverAsksForItsQueueGetsAndLosesNothing) {
  auto lazy = ticker_->Subscribe("lazy");
  auto witness = ticker_->Subscribe("witness");
  witness->C();
  Align();
  for (int i = 0; i < 3; i++) Step();
  EXPECT_EQ(ticker_->DroppedDetails()["lazy"], 0);
  // Four ticks were delivered, one by Align and three by the steps; each after the first replaced
  // an unread one.
  EXPECT_EQ(ticker_->DroppedDetails()["witness"], 3);
  // Comes after all the ticks because Pending itself starts the subscription.
  EXPECT_FALSE(Pending(lazy));
}

TEST_F(TickerTest, StopBeforeTheFirstTick) {
  auto sub = ticker_->Subscribe("early");
  sub->C();
  // The clock has not moved, so this ends the alignment wait and Run never enters its tick loop.
  ticker_->Stop();
  ASSERT_FALSE(ticker_->LoopDone()->RecvFor(kDeadline).empty());
  EXPECT_TRUE(sub->C()->TryRecv().closed) << "closed without any tick";
  sub->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->TryRecv().closed);
}

TEST(Ticker, StopWithoutSubscriptionsFinishesAtOnce) {
  auto t = New(1s, 1s);
  EXPECT_TRUE(t->FinishCh()->TryRecv().empty());
  t->Stop();
  // With no subscription left, Stop closes FinishCh itself before it returns, so no waiting is
  // needed. LoopDone is closed by the clock task and may take a moment.
  EXPECT_TRUE(t->FinishCh()->TryRecv().closed);
  EXPECT_FALSE(t->LoopDone()->RecvFor(kDeadline).empty());
}

TEST(Ticker, NegativeOffsetTicksFromNowWithoutAligning) {
  FakeClock clock(kStart);
  auto t = New(1s, -1ns, clock);
  auto sub = t->Subscribe("x");
  auto ch = sub->C();
  // The task must plan its first tick from kStart, before the clock moves.
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(1s);
  auto tick = ch->RecvFor(kDeadline);
  ASSERT_TRUE(tick);
  // The tick keeps the 300 ms of kStart, where an aligned one would be planned for a whole second.
  EXPECT_EQ(*tick.value, kStart + 1s);
  t->Stop();
  // The clock is local to this test and the task refers to it, so the task must end first.
  EXPECT_FALSE(t->LoopDone()->RecvFor(kDeadline).empty());
}

TEST(Ticker, RejectsNonPositiveInterval) { EXPECT_THROW(New(0s, 1s), Panic); }

TEST(Ticker, RealClockDelivers) {
  auto t = New(1s, 1s);
  auto sub = t->Subscribe("real");
  // In real time the first tick is due at the next whole second, far inside the 30 s limit.
  auto tick = sub->C()->RecvFor(kDeadline);
  ASSERT_TRUE(tick);
  t->Stop();
  EXPECT_TRUE(sub->C()->RecvFor(kDeadline).closed);
  EXPECT_FALSE(t->LoopDone()->RecvFor(kDeadline).empty());
}

}  // namespace
}  // namespace nv::ticker
