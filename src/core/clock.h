// An injectable clock. Everything that waits on time takes a Clock&, so tests advance a
// FakeClock instead of sleeping. A FakeClock wakes every thread waiting on it (SleepUntil or
// WaitUntil) when Advance/Set passes that thread's deadline. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace nv {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A wake-up point for one waiting thread: others call Notify, the owner waits through
// Clock::WaitUntil. Its mutex is a leaf lock: nothing else is locked while it is held.
class WakeLatch {
 public:
  // Wakes the owner (or makes its next wait return at once).
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // Clears a pending notification; call it before re-checking the condition waited for.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = false;
  }
  // Blocks until notified, with no deadline.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
  }

 private:
  friend class Clock;
  friend class FakeClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;    // guarded by mu_
  bool time_moved_ = false;  // guarded by mu_; set by a FakeClock when its time changes
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() const = 0;
  // Blocks until Now() >= t.
  virtual void SleepUntil(Time t) = 0;
  void SleepFor(Duration d) { SleepUntil(Now() + d); }
  // Blocks until `latch` is notified or Now() >= deadline. Returns true when notified.
  // The default waits in real time, which is right for the system clock.
  virtual bool WaitUntil(WakeLatch& latch, Time deadline);
};

// The system clock (a process-wide instance).
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance/Set passes their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Time Now() const override;
  void SleepUntil(Time t) override;
  bool WaitUntil(WakeLatch& latch, Time deadline) override;
  void Advance(Duration d);
  void Set(Time t);
  // Number of threads currently blocked in SleepUntil or WaitUntil (lets tests wait for a
  // sleeper).
  int Sleepers() const;
  // Number of waits (SleepUntil or WaitUntil calls that blocked) begun so far. A test that
  // records it, advances the clock and then awaits the next count knows that the woken
  // thread has finished its work and is waiting again.
  uint64_t Waits() const;
  // Blocks, in real time up to `timeout`, until Sleepers() >= n. Returns false on time-out.
  bool AwaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Blocks, in real time up to `timeout`, until Waits() >= n. Returns false on time-out.
  bool AwaitWaits(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void TimeMovedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleepers_ = 0;
  uint64_t waits_ = 0;
  std::vector<WakeLatch*> latches_;  // threads in WaitUntil
};

}  // namespace nv
