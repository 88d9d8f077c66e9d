// An injectable clock. Everything that waits on time takes a Clock&, so tests advance a
// FakeClock instead of sleeping. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nv {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() const = 0;
  // Blocks until Now() >= t.
  virtual void SleepUntil(Time t) = 0;
  void SleepFor(Duration d) { SleepUntil(Now() + d); }
};

// The system clock (a process-wide instance).
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance/Set passes their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Time Now() const override;
  void SleepUntil(Time t) override;
  void Advance(Duration d);
  void Set(Time t);
  // Number of threads currently blocked in SleepUntil (lets tests wait for a sleeper).
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleepers_ = 0;
};

}  // namespace nv
