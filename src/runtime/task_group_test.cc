#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/panic.h"
#include "report/checkin.h"
#include "ticker/ticker.h"

namespace nv::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// A group over a 1 s ticker driven by a fake clock. Tasks report what they saw on `seen`.
class TaskGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    ticker_ = ticker::New(1s, 1s, clock_);
    ASSERT_TRUE(clock_.AwaitWaits(1));
    tasks_ = std::make_unique<TaskGroup>(ticker_);
  }
  void TearDown() override {
    ticker_->Stop();
    ASSERT_FALSE(ticker_->LoopDone()->RecvFor(kDeadline).empty());
  }
  // Moves the clock to the next whole second, where every live subscription gets a tick.
  void Tick() {
    uint64_t waits = clock_.Waits();
    clock_.Advance(clock_.Now().time_since_epoch() % 1s == 0s
                       ? Duration(1s)
                       : Duration(1s - clock_.Now().time_since_epoch() % 1s));
    ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
  }
  std::string Next() {
    auto r = seen_->RecvFor(kDeadline);
    return r.value.value_or("<nothing within the deadline>");
  }

  FakeClock clock_;
  std::shared_ptr<ticker::Ticker> ticker_;
  std::unique_ptr<TaskGroup> tasks_;
  std::shared_ptr<Chan<std::string>> seen_ = MakeChan<std::string>(16);
};

TEST_F(TaskGroupTest, WaitReturnsOnceTheNamedTasksHaveEndedAndAtOnceForUnstartedNames) {
  tasks_->Wait("never started");
  tasks_->Join();  // nothing started yet

  auto gate_a = MakeSignal();
  auto gate_b = MakeSignal();
  std::atomic<int> ended_a{0};
  std::atomic<bool> ended_b{false};
  // The same name twice: Wait covers both.
  for (int i = 0; i < 2; i++) {
    tasks_->Start("a", {.robust = false}, [&, gate_a](TaskContext& t) {
      EXPECT_EQ(t.checkin, nullptr);
      EXPECT_EQ(t.ticks, nullptr);
      gate_a->Recv();
      ended_a++;
    });
  }
  tasks_->Start("b", [&, gate_b] {
    gate_b->Recv();
    ended_b = true;
  });
  EXPECT_EQ(tasks_->Names(), (std::vector<std::string>{"a", "a", "b"}));

  gate_a->Close();
  tasks_->Wait("a");
  EXPECT_EQ(ended_a, 2);
  EXPECT_FALSE(ended_b);
  gate_b->Close();
  tasks_->Join();
  EXPECT_TRUE(ended_b);
}

TEST_F(TaskGroupTest, CheckinAndTicksUnderTheTaskNameEndWithTheTask) {
  tasks_->Start("worker", {.checkin = true, .ticks = Ticks::kLive}, [this](TaskContext& t) {
    seen_->Send(t.checkin->Name());
    while (auto tick = t.ticks->Recv()) {
      t.checkin->Ok();
      seen_->Send("tick");
    }
    seen_->Send("ticks closed");
  });
  // The body runs once subscribed.
  EXPECT_EQ(Next(), "worker");
  Tick();
  EXPECT_EQ(Next(), "tick");
  EXPECT_EQ(report::Default().Tasks().at("worker").status, "OK");

  // Stopping the ticker closes the tick queue; the task returns, unsubscribes and exits its
  // check-in, so the ticker can finish.
  ticker_->Stop();
  EXPECT_EQ(Next(), "ticks closed");
  tasks_->Wait("worker");
  EXPECT_EQ(report::Default().Tasks().at("worker").status, "ExitedOK");
  EXPECT_FALSE(ticker_->FinishCh()->RecvFor(kDeadline).empty());
}

TEST_F(TaskGroupTest, DrySubscriptionHoldsTheTickerUntilTheTaskReturns) {
  auto gate = MakeSignal();
  tasks_->Start("drained", {.checkin = true, .ticks = Ticks::kDry}, [this, gate](TaskContext& t) {
    EXPECT_EQ(t.ticks, nullptr);
    seen_->Send("running");
    gate->Recv();
  });
  EXPECT_EQ(Next(), "running");
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh()->TryRecv().empty()) << "finished while the task still runs";
  gate->Close();
  EXPECT_FALSE(ticker_->FinishCh()->RecvFor(kDeadline).empty());
  tasks_->Wait("drained");
  EXPECT_EQ(report::Default().Tasks().at("drained").status, "ExitedOK");
}

TEST_F(TaskGroupTest, SupervisedTaskRunsAgainAfterAPanicAndEndsOnlyWhenItReturns) {
  std::atomic<int> runs{0};
  tasks_->Start("flaky", {.checkin = true, .ticks = Ticks::kLive}, [&](TaskContext& t) {
    EXPECT_NE(t.ticks, nullptr);
    if (++runs == 1) throw Panic("first run fails");
  });
  tasks_->Wait("flaky");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(report::Default().Tasks().at("flaky").status, "ExitedOK");  // the second run's
  // Both runs' subscriptions ended: the ticker finishes as soon as it stops.
  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh()->RecvFor(kDeadline).empty());
}

TEST(TaskGroupNoTickerTest, AskingForTicksWithoutATickerPanicsAtStart) {
  TaskGroup tasks;
  EXPECT_THROW(tasks.Start("t", {.ticks = Ticks::kLive}, [](TaskContext&) {}), Panic);
  EXPECT_TRUE(tasks.Names().empty());
  // A starter hands its tasks to the group.
  auto ran = MakeSignal();
  tasks.StarterFor({.robust = false})("started", [ran] { ran->Close(); });
  tasks.Wait("started");
  EXPECT_FALSE(ran->TryRecv().empty());
}

}  // namespace
}  // namespace nv::runtime
