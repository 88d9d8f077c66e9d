/*
 * Tests the signal task in two halves. The first tests fill a queue by hand, close it and run the
 * task on the test thread, so the outcome is fixed when the call returns. The last test starts the
 * real watcher and sends actual signals to the process and to one thread, reading the results from
 * the returned queue.
 */
#include "runtime/dyn_sample_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/testing_log.h"

namespace nv::runtime {
namespace {

using analytics::sampling::AtomicBool;
using Attributes = std::map<std::string, std::string>;

TEST(DynSampleText, SignalsFlipTheSwitchAndTheFeature) {
  struct Case {
    const char* name;
    bool allowed;  // dyn-sample-text
    std::vector<int> signals;
    bool want_switch;
    std::string want_state;     // right after the signals
    std::string want_state_ok;  // after the sample path reports Ok
    Attributes want_attributes;
    std::vector<std::string> want_logs;
  };
  // The last permitted signal decides the outcome: {51, 50} ends with the switch off and {50, 51}
  // with it on. Unknown numbers and forbidden signals must leave the feature at "Failed", without
  // attributes or log lines.
  const Case cases[] = {
      {"enable",
       true,
       {51},
       true,
       "Initializing",
       "Ok",
       {{"dyn", "enabled"}},
       {"Enabling dyn sample text"}},
      {"enable then reset",
       true,
       {51, 50},
       false,
       "Initializing",
       "Initializing",
       {{"dyn", "allowed"}},
       {"Enabling dyn sample text", "Resetting dyn sample text"}},
      {"reset then enable",
       true,
       {50, 51},
       true,
       "Initializing",
       "Ok",
       {{"dyn", "enabled"}},
       {"Resetting dyn sample text", "Enabling dyn sample text"}},
      {"other signals", true, {49, 52, 15}, false, "Failed", "Ok", {}, {}},
      {"not allowed", false, {51}, false, "Failed", "Ok", {}, {}},
      {"not allowed, reset", false, {51, 50}, false, "Failed", "Ok", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog log;
    FakeClock clock;
    report::Features registry(clock);
    auto feature = registry.Register("Query Samples", "Query samples");
    feature->SetState(report::kFailed);  // shows whether the task touched the state
    AtomicBool the_switch;

    // The capacity equals the number of signals, so each Offer succeeds although nothing is
    // receiving yet.
    Chan<int> signals(c.signals.size());
    for (int s : c.signals) ASSERT_TRUE(signals.Offer(s));
    // Closing before the run lets the task drain what is queued and then return; with an open
    // queue it would wait forever.
    signals.Close();
    RunDynSampleText(signals, c.allowed, the_switch, [&] { return feature; });

    EXPECT_EQ(the_switch.Get(), c.want_switch);
    ASSERT_EQ(registry.Snapshot().size(), 1u);
    EXPECT_EQ(registry.Snapshot()[0].state, c.want_state);
    EXPECT_EQ(registry.Snapshot()[0].attributes, c.want_attributes);
    // Plays the part of a working sample path. After a reset the override turns this Ok into
    // "Initializing"; after an enable it shows as "Ok".
    feature->SetState(report::kOk);
    EXPECT_EQ(registry.Snapshot()[0].state, c.want_state_ok);
    auto lines = log.Lines();
    // The sizes must match before the loop, which indexes the expected lines by the position of
    // the captured ones.
    ASSERT_EQ(lines.size(), c.want_logs.size());
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_NE(lines[i].find(c.want_logs[i]), std::string::npos) << lines[i];
    }
  }
}

TEST(DynSampleText, WithoutTheFeatureOnlyTheSwitchChanges) {
  AtomicBool the_switch;
  Chan<int> signals(1);
  signals.Offer(51);
  signals.Close();
  // The null feature takes the branch that skips the feature updates, so the switch must turn on
  // without one.
  RunDynSampleText(signals, true, the_switch, [] { return std::shared_ptr<report::Feature>(); });
  EXPECT_TRUE(the_switch.Get());
}

// Real signals: one sent to the process and one sent to a thread that started before the
// watcher (and so has them unblocked) both reach the queue.
TEST(DynSampleText, WatcherTakesRealSignals) {
  Chan<pid_t> started(1);
  Chan<int> release;
  // This thread has to exist before the watcher blocks the signals, because a thread inherits the
  // mask of its creator at the time it is started.
  std::thread early([&] {
    started.Send(static_cast<pid_t>(::syscall(SYS_gettid)));
    // Nothing is ever sent on this queue; the receive just keeps the thread alive until the queue
    // is closed.
    release.Recv();
  });
  // Waiting for the thread id proves the thread is running before the watcher starts. The long
  // timeout turns a hang into a failure.
  auto early_tid = started.RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(early_tid.value.has_value());

  // The watcher can be started once per process, so another test in this binary that called it
  // would make this call throw.
  auto queue = WatchDynSampleTextSignals();
  ASSERT_EQ(::kill(::getpid(), kEnableDynSampleTextSignal), 0);
  // Receiving the first signal before sending the second matters: the queue holds one, and a
  // signal arriving while it is full is dropped.
  auto got = queue->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, kEnableDynSampleTextSignal);

  // tgkill aims at the one early thread, whereas kill above lets the kernel choose a thread that
  // does not block the signal.
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), *early_tid.value, kResetDynSampleTextSignal), 0);
  got = queue->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, kResetDynSampleTextSignal);

  // The early thread must be released before the join, or the join would never return.
  release.Close();
  early.join();
  EXPECT_THROW(WatchDynSampleTextSignals(), Panic);
}

}  // namespace
}  // namespace nv::runtime
