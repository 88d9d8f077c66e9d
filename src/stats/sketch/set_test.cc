#include "stats/sketch/set.h"

#include <gtest/gtest.h>

#include <random>

#include "stats/sketch/sketch_testing.h"

namespace nv::stats::sketch::set {
namespace {

TEST(Fingerprint, NeverZeroAndKeepsHalvesApart) {
  struct Case {
    uint64_t key;
    uint32_t want;
  } cases[] = {
      {0, 0x89A50209},
      {0x1'0000'0000, 1},
      {1, 1},
      {0xDEAD'BEEF'0000'0000, 0xDEADBEEF},
      {0x1234'5678'9ABC'DEF0, 0x9ABCDEF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Fingerprint(c.key), c.want);
  }
}

TEST(SetSketch, FirstUpdateNeverSeenThenDefinitelySeen) {
  Sketch s = NewSketch(7);
  for (uint64_t key : {uint64_t{0}, uint64_t{42}, uint64_t{0x1'0000'0000}, UINT64_MAX}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(s.Lookup(key), kNeverSeen);
    EXPECT_EQ(s.Update(key), kNeverSeen);
    EXPECT_EQ(s.Lookup(key), kDefinitelySeen);
    EXPECT_EQ(s.Update(key), kDefinitelySeen);
  }
  EXPECT_EQ(s.used_lower(), 4u);
  EXPECT_EQ(s.used_upper(), 4u);
}

// Keys whose slots are all taken by other keys' fingerprints read as perhaps seen; a key
// keeps reading definitely seen while one of its slots still holds its fingerprint.
TEST(SetSketch, OverwrittenSlotsGivePerhapsSeen) {
  Sketch s = NewSketch(0);  // moduli 2..17
  const auto& m = s.moduli();
  const uint64_t a = 1000;
  const uint64_t same_slots = KeySharing(m, a, kAllRows);
  ASSERT_NE(Fingerprint(same_slots), Fingerprint(a));

  EXPECT_EQ(s.Update(a), kNeverSeen);
  EXPECT_EQ(s.Lookup(same_slots), kPerhapsSeen);
  EXPECT_EQ(s.Update(same_slots), kPerhapsSeen);
  EXPECT_EQ(s.used_lower(), 1u);
  EXPECT_EQ(s.used_upper(), 2u);
  EXPECT_EQ(s.Lookup(a), kPerhapsSeen);

  // A key that takes all but row 6 leaves `same_slots` definitely seen through that row.
  const uint64_t most = KeySharing(m, same_slots, kAllRows & ~(1u << 6));
  EXPECT_EQ(s.Update(most), kNeverSeen);
  EXPECT_EQ(s.Lookup(same_slots), kDefinitelySeen);
  EXPECT_EQ(s.Update(same_slots), kDefinitelySeen);
  EXPECT_EQ(s.used_lower(), 2u);
  EXPECT_EQ(s.used_upper(), 3u);
}

// Key 0 and a key with zero low half but slots shared with 0 must not be taken for each other.
TEST(SetSketch, ZeroLowHalfKeysAreDistinct) {
  Sketch s = NewSketch(0);
  const uint64_t high_only = KeySharing(s.moduli(), 0, kAllRows, uint64_t{1} << 32);
  ASSERT_EQ(static_cast<uint32_t>(high_only), 0u);
  EXPECT_EQ(s.Update(0), kNeverSeen);
  EXPECT_EQ(s.Update(high_only), kPerhapsSeen);
  EXPECT_EQ(s.Update(0), kPerhapsSeen);
}

TEST(SetSketch, DistinctKeysBelowCapacityAreRecognised) {
  Sketch s = NewSketch(10'000);
  std::mt19937_64 gen(5);
  std::vector<uint64_t> keys(s.capacity());
  for (auto& k : keys) k = gen();
  int never = 0;
  for (uint64_t k : keys) never += s.Update(k) == kNeverSeen;
  // At 70% load of the smallest row a key rarely finds all seven slots taken, or loses all
  // seven to later keys; nothing is ever forgotten outright.
  EXPECT_GT(never, static_cast<int>(keys.size()) * 98 / 100);
  EXPECT_EQ(s.used_lower(), static_cast<uint32_t>(never));
  int definitely = 0;
  for (uint64_t k : keys) {
    Outcome o = s.Lookup(k);
    EXPECT_NE(o, kNeverSeen);
    definitely += o == kDefinitelySeen;
  }
  EXPECT_GT(definitely, static_cast<int>(keys.size()) * 98 / 100);
}

}  // namespace
}  // namespace nv::stats::sketch::set
