/*
 * Puts the system clock and a hand-driven one behind the same interface. The fake clock keeps its
 * time, its counts of blocked threads and its list of latches under mu_. A change of time signals
 * cv_, for threads in SleepUntil, and each listed latch, for threads in WaitUntil. The same cv_
 * also announces changes of the counts, which AwaitSleepers and AwaitWaits wait for in real time.
 */
#include "core/clock.h"

#include <algorithm>
#include <thread>

namespace nv {
namespace {

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  void SleepUntil(Time t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

bool Clock::WaitUntil(WakeLatch& latch, Time deadline) {
  std::unique_lock<std::mutex> lock(latch.mu_);
  return latch.cv_.wait_until(lock, deadline, [&] { return latch.notified_; });
}

Clock& RealClock() {
  // Allocated once and never deleted, so threads still running during static destruction can go on
  // using it.
  static auto* clock = new SystemClockImpl;
  return *clock;
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::SleepUntil(Time t) {
  std::unique_lock<std::mutex> lock(mu_);
  if (now_ >= t) return;
  sleepers_++;
  waits_++;
  // Wakes AwaitSleepers and AwaitWaits; other sleepers wake too, find their predicate false and
  // wait on.
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= t; });
  sleepers_--;
  cv_.notify_all();
}

bool FakeClock::WaitUntil(WakeLatch& latch, Time deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now_ >= deadline) return false;
    latches_.push_back(&latch);
    sleepers_++;
    waits_++;
    cv_.notify_all();
  }
  bool notified = false;
  for (;;) {
    // The clock's lock is never taken while the latch's is held: Advance takes them in the
    // other order. A time change between reading the clock and waiting sets time_moved_.
    {
      std::lock_guard<std::mutex> l(latch.mu_);
      // Cleared before the clock is read: an Advance after this point sets it again and the wait
      // below returns at once. Cleared later, that change would be lost.
      latch.time_moved_ = false;
      if (latch.notified_) {
        notified = true;
        break;
      }
    }
    if (Now() >= deadline) break;
    std::unique_lock<std::mutex> l(latch.mu_);
    latch.cv_.wait(l, [&] { return latch.notified_ || latch.time_moved_; });
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The list holds a bare pointer to the caller's latch, so it must be gone before this returns.
  latches_.erase(std::find(latches_.begin(), latches_.end(), &latch));
  sleepers_--;
  cv_.notify_all();
  return notified;
}

void FakeClock::TimeMovedLocked() {
  cv_.notify_all();
  // Needs mu_ held by the caller, which keeps latches_ stable during the loop.
  for (WakeLatch* latch : latches_) {
    std::lock_guard<std::mutex> l(latch->mu_);
    latch->time_moved_ = true;
    latch->cv_.notify_all();
  }
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  TimeMovedLocked();
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  TimeMovedLocked();
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

uint64_t FakeClock::Waits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

bool FakeClock::AwaitSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool FakeClock::AwaitWaits(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waits_ >= n; });
}

}  // namespace nv
