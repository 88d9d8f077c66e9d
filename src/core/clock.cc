#include "core/clock.h"

#include <thread>

namespace nv {
namespace {

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  void SleepUntil(Time t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClockImpl;
  return *clock;
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::SleepUntil(Time t) {
  std::unique_lock<std::mutex> lock(mu_);
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= t; });
  sleepers_--;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

}  // namespace nv
