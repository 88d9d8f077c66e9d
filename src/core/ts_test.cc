/*
 * Checks the conversions between clock time and 32-bit stamps, and the hashed choice of a point in
 * a window. A fake clock is set and advanced by hand, so the wrap past the largest stamp is
 * reached without waiting. The expected hash results are fixed numbers, so a change of byte order
 * or of hash input shows up as a failure.
 */
#include "core/ts.h"

#include <gtest/gtest.h>

#include "core/panic.h"

namespace nv::ts {
namespace {

using namespace std::chrono_literals;

TEST(Ts, NowDropsFractionsAndWrapsIn2106) {
  FakeClock clock(::nv::Time(1'700'000'000s + 999ms));
  EXPECT_EQ(Now(clock), 1'700'000'000u);
  // 2106-02-07 06:28:15 UTC is the last second that fits.
  clock.Set(::nv::Time(4'294'967'295s + 500ms));
  EXPECT_EQ(Now(clock), 4'294'967'295u);
  clock.Advance(1s);
  EXPECT_EQ(Now(clock), 0u);
  clock.Advance(41s);
  EXPECT_EQ(Now(clock), 41u);
}

TEST(Ts, TimeIsUnixSeconds) {
  EXPECT_EQ(Time(0), ::nv::Time{});
  EXPECT_EQ(Time(4'294'967'295u).time_since_epoch(), 4'294'967'295s);
  EXPECT_EQ(Now(FakeClock(Time(1'234'567'890u))), 1'234'567'890u);
}

TEST(Ts, RandomlyWithinNext) {
  struct Case {
    Ts t;
    uint32_t n, salt;
    Ts want;
  };
  // In the last row t + salt wraps to 0x10 before hashing, and the result 23 is t plus 39, wrapped
  // again.
  const Case cases[] = {
      {1'700'000'040, 60, 0, 1'700'000'076},
      {1'700'000'040, 60, 12345, 1'700'000'059},
      {1'700'000'040, 1, 7, 1'700'000'040},  // n = 1 always gives t
      {0xFFFFFFF0, 60, 0x20, 23},            // 32-bit arithmetic throughout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " " << c.n << " " << c.salt);
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.salt), c.want);
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.salt), c.want) << "not repeatable";
  }
  // Ten adjacent windows: each result must stay inside its own, so the end t + 60 is excluded.
  for (Ts t = 1'000'000'000; t < 1'000'000'000 + 600; t += 60) {
    Ts r = RandomlyWithinNext(t, 60);
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 60);
  }
}

TEST(Ts, RandomlyWithinNextRejectsZeroLength) {
  try {
    RandomlyWithinNext(1, 0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "ts: RandomlyWithinNext needs a positive n");
  }
}

}  // namespace
}  // namespace nv::ts
