#include "stats/sketch/lastseen32p.h"

#include <gtest/gtest.h>

#include <random>

#include "stats/sketch/sketch_testing.h"

namespace nv::stats::sketch::lastseen32p {
namespace {

constexpr uint64_t kSameFingerprint = uint64_t{1} << 32;

TEST(LastSeen32pSketch, TimesNeverZeroNorBackwards) {
  Sketch s = NewSketch(7);
  EXPECT_EQ(s.first_value(), 0u);
  EXPECT_EQ(s.Update(1, 0), kNeverSeen);
  EXPECT_EQ(s.Lookup(1), (Seen{1, kDefinitelySeen}));
  EXPECT_EQ(s.first_value(), 1u);
  EXPECT_EQ(s.last_value(), 1u);

  EXPECT_EQ(s.Update(2, 100), kNeverSeen);
  EXPECT_EQ(s.Update(3, 50), kNeverSeen);  // older than 100: stored as 100
  EXPECT_EQ(s.Lookup(3), (Seen{100, kDefinitelySeen}));
  EXPECT_EQ(s.Update(1, 0), kDefinitelySeen);
  EXPECT_EQ(s.Lookup(1), (Seen{100, kDefinitelySeen}));
  EXPECT_EQ(s.Update(2, 200), kDefinitelySeen);
  EXPECT_EQ(s.Lookup(2), (Seen{200, kDefinitelySeen}));
  EXPECT_EQ(s.first_value(), 1u);
  EXPECT_EQ(s.last_value(), 200u);
  EXPECT_EQ(s.used_lower(), 3u);
  EXPECT_EQ(s.used_upper(), 3u);
  EXPECT_EQ(s.Lookup(4), (Seen{0, kNeverSeen}));

  // A first update at a non-zero time keeps it.
  Sketch t = NewSketch(7);
  t.Update(9, 77);
  EXPECT_EQ(t.first_value(), 77u);
  EXPECT_EQ(t.Lookup(9), (Seen{77, kDefinitelySeen}));
}

// The key 0 has fingerprint 0; the time half keeps its slots apart from empty ones.
TEST(LastSeen32pSketch, KeyZeroIsRecorded) {
  Sketch s = NewSketch(7);
  EXPECT_EQ(s.Update(0, 0), kNeverSeen);
  EXPECT_EQ(s.Lookup(0), (Seen{1, kDefinitelySeen}));
  EXPECT_EQ(s.LookupAndUpdate(0, 5), (Seen{1, kDefinitelySeen}));
  EXPECT_EQ(s.Lookup(0), (Seen{5, kDefinitelySeen}));
}

// Definitely seen reports the time of the first slot holding the fingerprint; perhaps seen the
// oldest time of all seven slots.
TEST(LastSeen32pSketch, LookupTimes) {
  Sketch s = NewSketch(2);  // moduli 3..19: a step of 2^32 moves a key in every row
  const auto& m = s.moduli();
  const uint64_t c = 5000;
  const uint64_t front = KeySharing(m, c, 0b0001111);  // other fingerprint, rows 0-3
  const uint64_t back = KeySharing(m, c, 0b1110000);   // other fingerprint, rows 4-6
  const uint64_t row1_twin = KeySharing(m, c, 0b0000010, kSameFingerprint);
  const uint64_t row0 = KeySharing(m, c, 0b0000001);

  s.Update(front, 10);
  s.Update(back, 20);
  EXPECT_EQ(s.Lookup(c), (Seen{10, kPerhapsSeen}));

  s.Update(c, 30);          // all seven slots now hold c at 30
  s.Update(row0, 40);       // row 0 taken by another fingerprint
  s.Update(row1_twin, 50);  // row 1 holds c's fingerprint at 50
  EXPECT_EQ(s.Lookup(c), (Seen{50, kDefinitelySeen}));
}

// Folding the lookup into the update must answer exactly as a lookup followed by an update,
// whatever the order of the rows in which empty and matching slots turn up.
TEST(LastSeen32pSketch, LookupAndUpdateEqualsLookupThenUpdate) {
  Sketch s = NewSketch(2);
  const uint64_t c = 777;
  // Row 0 of c empty, row 1 holding a slot with c's fingerprint from another key.
  const uint64_t twin = KeySharing(s.moduli(), c, 0b1111110, kSameFingerprint);
  s.Update(twin, 10);
  EXPECT_EQ(s.Lookup(c), (Seen{0, kNeverSeen}));
  EXPECT_EQ(s.LookupAndUpdate(c, 20), (Seen{0, kNeverSeen}));
  EXPECT_EQ(s.used_lower(), 2u);
  EXPECT_EQ(s.Lookup(c), (Seen{20, kDefinitelySeen}));

  // Random traffic over a small sketch and key space, so every mix of empty, matching and
  // foreign slots occurs.
  Sketch folded = NewSketch(7), split = NewSketch(7);
  std::mt19937_64 gen(11);
  uint32_t t = 0;
  for (int i = 0; i < 20'000; i++) {
    uint64_t key = (gen() % 300) | ((gen() % 3) << 32);
    t += static_cast<uint32_t>(gen() % 3);
    uint32_t at = gen() % 10 == 0 ? t / 2 : t;  // now and then an older time
    Seen want = split.Lookup(key);
    Outcome updated = split.Update(key, at);
    ASSERT_EQ(updated, want.outcome) << "step " << i;
    ASSERT_EQ(folded.LookupAndUpdate(key, at), want) << "step " << i;
  }
  EXPECT_EQ(folded.used_lower(), split.used_lower());
  EXPECT_EQ(folded.used_upper(), split.used_upper());
  EXPECT_EQ(folded.last_value(), split.last_value());
  for (uint64_t key = 0; key < 300; key++) EXPECT_EQ(folded.Lookup(key), split.Lookup(key));
}

}  // namespace
}  // namespace nv::stats::sketch::lastseen32p
