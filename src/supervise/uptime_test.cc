#include "supervise/uptime.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace nv::supervise {
namespace {

// Waits (yielding, with a generous bound) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(UptimeTest, StartsAtOneAndCountsClockSeconds) {
  static FakeClock* clock = new FakeClock;  // the counter task uses it for ever
  EXPECT_EQ(Uptime(), 1u);
  StartUptimeCounter(*clock);
  StartUptimeCounter(*clock);  // a second start changes nothing
  for (uint32_t want = 2; want <= 4; want++) {
    ASSERT_TRUE(WaitFor([] { return clock->Sleepers() == 1; }));
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitFor([want] { return Uptime() == want; })) << Uptime();
  }
}

}  // namespace
}  // namespace nv::supervise
