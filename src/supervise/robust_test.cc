/*
 * Exercises the supervisor with functions that throw on schedule and counts their calls. The rate
 * tests move a FakeClock inside the function, so the panic rate is exact and no real waiting is
 * needed; the retry-delay test leaves the clock unset and measures real pauses. Expected give-up
 * messages are built with FormatTime, whose own format is pinned separately in UTC.
 */
#include "supervise/robust.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/gofmt.h"

namespace nv::supervise {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RunTest, PanicOnceThenWorkKeepsRunningAndLogsPanicWithStack) {
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& m) { logged.push_back(m); };
  int calls = 0;
  int panics = supervise::Run(
      [&] {
        // The throw comes on the first call, so the second returns and Run reports one survived
        // panic.
        if (++calls == 1) throw Panic("index out of range");
      },
      o);
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("[robustly] index out of range\n#0 "));
  // The stack is the supervised task's: here the test thread that called Run (optimised
  // builds may leave the supervisor's own frame without a name).
  EXPECT_THAT(logged[0], HasSubstr("testing::Test::Run()"));

  logged.clear();
  o.PrintStack = false;
  calls = 0;
  EXPECT_EQ(supervise::Run(
                [&] {
                  // Any exception counts as a panic, not just Panic; calls 1 and 2 throw and call
                  // 3 returns.
                  if (++calls < 3) throw std::runtime_error("x");
                },
                o),
            2);
  // PrintStack off silences the Logger even though it is set.
  EXPECT_TRUE(logged.empty());
}

// A function that panics every 10 ms of fake time (100 per second) gives up once the rate
// has stayed above the limit for the time-out; the variable average reads 0 for the first
// 10 panics, the simple average (time-out exactly 30 s) counts from the first.
TEST(RunTest, FastPanicsGiveUpAfterTheTimeout) {
  struct Case {
    const char* name;
    double rate;
    Duration timeout;
    // The count is the first panic over the limit plus the time-out divided by 10 ms: 11 + 100 =
    // 111, 11 + 500 = 511, 1 + 3000 = 3001.
    int give_up_at;
  } cases[] = {
      {"zero rate and time-out mean 1/s and 1 s", 0, Duration::zero(), 111},
      {"time-out 5 s", 1, std::chrono::seconds(5), 511},
      {"time-out 30 s, simple average", 1, std::chrono::seconds(30), 3001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Time start = clock.Now();
    RunOptions o;
    o.RateLimit = c.rate;
    o.Timeout = c.timeout;
    o.clock = &clock;
    int calls = 0;
    auto flood = [&] {
      calls++;
      // Advancing before the throw gives even the first panic a 10 ms gap, since Run reads the
      // clock before calling.
      clock.Advance(std::chrono::milliseconds(10));
      throw Panic("flood");
    };
    try {
      supervise::Run(flood, o);
      ADD_FAILURE() << "Run returned";
    } catch (const GiveUp& g) {
      int first_over = c.timeout == std::chrono::seconds(30) ? 1 : 11;
      Time since = start + std::chrono::milliseconds(10 * first_over);
      EXPECT_EQ(g.message(), nv::Sprintf("giving up after %d errors at 100.00/sec since %s",
                                         c.give_up_at, FormatTime(since)));
      EXPECT_THAT(g.stack(), HasSubstr("testing::Test::Run()"));
    }
    EXPECT_EQ(calls, c.give_up_at);
  }
}

TEST(RunTest, SlowPanicsNeverGiveUp) {
  FakeClock clock;
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(5);
  o.clock = &clock;
  o.Logger = [](const std::string&) {};
  int calls = 0;
  int panics = supervise::Run(
      [&] {
        // Call 201 ends the run after 200 panics and 220 s of fake time, far past the 5 s
        // time-out.
        if (++calls > 200) return;
        clock.Advance(std::chrono::milliseconds(1100));  // 0.9 per second
        throw Panic("slow");
      },
      o);
  EXPECT_EQ(panics, 200);
}

TEST(RunTest, RetryDelayPausesBetweenRuns) {
  RunOptions o;
  o.RetryDelay = std::chrono::milliseconds(30);
  o.Logger = [](const std::string&) {};
  std::vector<std::chrono::steady_clock::time_point> starts;
  supervise::Run(
      [&] {
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() < 3) throw Panic("again");
      },
      o);
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); i++) {
    // Only a lower bound is checked, as a sleep may last longer.
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(30));
  }
}

TEST(FormatTimeTest, DropsTrailingZerosOfTheFraction) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset must follow setenv.
  tzset();
  const Time t = Time(std::chrono::seconds(1'797'323'410));
  EXPECT_EQ(FormatTime(t), "2026-12-15 08:30:10 +0000 UTC");
  EXPECT_EQ(FormatTime(t + std::chrono::milliseconds(110)), "2026-12-15 08:30:10.11 +0000 UTC");
  EXPECT_EQ(FormatTime(t + std::chrono::nanoseconds(1)), "2026-12-15 08:30:10.000000001 +0000 UTC");
}

}  // namespace
}  // namespace nv::supervise
