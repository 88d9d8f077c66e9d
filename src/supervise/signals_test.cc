/*
 * Installs the real handlers in the test process and sends signals by three routes: the queue
 * directly, the whole process, and one chosen thread. The handler pushes what it gets into
 * Received, and the test pops each signal before sending the next, because the capacity-1 queue
 * drops a signal that finds it full.
 */
#include "supervise/signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/panic.h"

namespace nv::supervise {
namespace {

class Received {
 public:
  void Push(int signal) {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(signal);
    cv_.notify_all();
  }
  std::optional<int> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    // The limit turns a lost signal into an empty result and a failed check instead of a hang.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !got_.empty(); })) {
      return std::nullopt;
    }
    int s = got_.front();
    got_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> got_;
};

// One process-wide installation, so the whole life cycle is one test.
TEST(SignalsTest, StandardSignalsAndSelfInterruptReachTheHandler) {
  EXPECT_FALSE(SelfInterrupt());

  // A thread started before installation keeps the signals unblocked; a signal sent to it
  // must still reach the handler rather than end the process.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread early([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });

  // Never deleted, since the dispatcher task can still refer to it after the test.
  static Received* received = new Received;
  HandleStandardSignals([](int signal) { received->Push(signal); });
  EXPECT_THROW(
      {
        try {
          HandleStandardSignals([](int) {});
        } catch (const Panic& p) {
          EXPECT_STREQ(p.what(), "HandleStandardSignals called twice");
          // Rethrown so that EXPECT_THROW sees the Panic after its text is checked.
          throw;
        }
      },
      Panic);

  EXPECT_TRUE(SelfInterrupt());
  EXPECT_EQ(received->Pop(), SIGINT);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(received->Pop(), SIGHUP);
  // Aimed at the thread that has SIGTERM unblocked, so it must be forwarded to the waiter.
  ASSERT_EQ(pthread_kill(early.native_handle(), SIGTERM), 0);
  EXPECT_EQ(received->Pop(), SIGTERM);

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  early.join();

  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(50), "signal 50");
}

}  // namespace
}  // namespace nv::supervise
