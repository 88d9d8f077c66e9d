/*
 * Calls RunShutdown directly and checks the marks for the ways the event and the clean-up can end.
 * A recording notifier stands in for the backend, and a Gate holds tasks blocked so that they
 * overrun. The time-out cases use a fake clock that the clean-up itself advances, so they need not
 * wait 5.5 real seconds. Tasks left behind still use the notifier and the gate, which is why those
 * outlive the call and the gate is opened at the end.
 */
#include "supervise/shutdown.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/panic.h"
#include "log/log.h"
#include "log/testing_log.h"

namespace nv::supervise {
namespace {

using ::testing::HasSubstr;

// A gate that blocked tasks wait on; opened when the test ends so no task is left blocked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // `open` is never reset, so a Wait that starts after Open returns at once.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class RecordingNotifier : public ShutdownNotifier {
 public:
  // Without a gate the send returns at once; with one it blocks until the gate opens.
  explicit RecordingNotifier(std::shared_ptr<Gate> gate = nullptr) : gate_(std::move(gate)) {}
  Error SendShutdownEvent(uint64_t host, const std::string& message) override {
    {
      // The lock covers the recording alone, so Sent() does not block while a send waits at the
      // gate.
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(std::to_string(host) + " " + message);
    }
    if (gate_) gate_->Wait();
    return Error();
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Long enough that the time-out should not decide the result; a passing run ends as soon as both
// tasks report.
const Duration kGenerous = std::chrono::seconds(60);

TEST(RunShutdownTest, MarksTellHowEventAndCleanupEnded) {
  struct Case {
    const char* name;
    Cleanup cleanup;
    std::string extra;
  } cases[] = {
      {"clean", [](int, CleanupProgress&) { return true; }, "[extra:clean]"},
      {"dirty", [](int, CleanupProgress&) { return false; }, "[extra:dirty]"},
      {"panic",
       [](int, CleanupProgress& p) -> bool {
         // This text must not show up in the mark: progress is read at a time-out, and a panic is
         // reported as an outcome.
         p.Set("closing queues");
         throw Panic("cleanup exploded");
       },
       "[extra:panic]"},
      {"absent", nullptr, ""},
  };
  log::CapturedLog captured({.level = log::kInfo});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier notifier;
    ShutdownMarks marks =
        RunShutdown(SIGTERM, notifier, 42, "nv-test", "1.2.3", c.cleanup, kGenerous);
    EXPECT_EQ(marks.event, "[event:sent]");
    EXPECT_EQ(marks.extra, c.extra);
    // The leading 42 is the host added by the notifier; the rest is the message built by
    // RunShutdown, with SIGTERM shown as "terminated".
    EXPECT_THAT(notifier.Sent(),
                ::testing::ElementsAre("42 nv-test 1.2.3 stopped: signal received (terminated)"));
  }
  EXPECT_THAT(captured.Text(), HasSubstr("] EXIT CLEANUP PANIC: cleanup exploded\n#0 "));
}

TEST(RunShutdownTest, TimeoutReportsCleanupProgress) {
  auto gate = std::make_shared<Gate>();
  static RecordingNotifier* notifier = new RecordingNotifier(gate);  // outlives its task
  struct Case {
    const char* name;
    std::function<void(CleanupProgress&)> progress;
    std::string extra;
  } cases[] = {
      {"progress set", [](CleanupProgress& p) { p.Set("stopping ticker"); },
       "[extra:timeout:stopping ticker]"},
      {"progress list",
       [](CleanupProgress& p) {
         p.Set(std::vector<std::string>{"a", "b"});
       },
       "[extra:timeout:[a b]]"},
      {"no progress", [](CleanupProgress&) {}, "[extra:timeout:<nil>]"},
      // A live object shows its state at the time-out, not when it was set.
      {"live progress",
       [](CleanupProgress& p) {
         // The callback shares this integer, which drops from 3 to 1 after SetLive; a value
         // captured at the call would give 3.
         auto open = std::make_shared<int>(3);
         p.SetLive([open] { return "open subscriptions: " + std::to_string(*open); });
         *open = 1;
       },
       "[extra:timeout:open subscriptions: 1]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean-up records its progress and then overruns the time-out.
    static FakeClock* clock = new FakeClock;  // outlives the blocked tasks
    ShutdownMarks marks = RunShutdown(
        SIGHUP, *notifier, 1, "n", "v",
        [gate, progress = c.progress](int, CleanupProgress& p) {
          // Progress has to be set before the clock moves, or the time-out could read it too early
          // and show "<nil>".
          progress(p);
          // Six seconds passes the 5.5 s deadline. The clock is shared by the cases, which works
          // because RunShutdown counts its deadline from the clock's current time.
          clock->Advance(std::chrono::seconds(6));
          // Keeps the clean-up from reporting an outcome, which could otherwise be picked up
          // instead of the time-out.
          gate->Wait();
          return true;
        },
        kShutdownTimeout, *clock);
    EXPECT_EQ(marks.event, "[event:timeout]");
    EXPECT_EQ(marks.extra, c.extra);
  }
  gate->Open();
}

// Covers the pass in which the event alone is waited for: the clean mark already recorded must
// survive the later time-out.
TEST(RunShutdownTest, EventStillPendingWhenCleanupEnds) {
  auto gate = std::make_shared<Gate>();
  static RecordingNotifier* notifier = new RecordingNotifier(gate);
  // Real time: the clean-up ends at once, well before the time-out.
  ShutdownMarks marks = RunShutdown(
      SIGINT, *notifier, 1, "n", "v", [](int, CleanupProgress&) { return true; },
      std::chrono::seconds(1));
  // Opened after RunShutdown has returned, so the event cannot finish within the time-out.
  gate->Open();
  EXPECT_EQ(marks.event, "[event:timeout]");
  EXPECT_EQ(marks.extra, "[extra:clean]");
}

}  // namespace
}  // namespace nv::supervise
