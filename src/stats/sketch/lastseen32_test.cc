/*
 * Checks the minimum rule and the text form on the smallest sketch, whose moduli 2 to 17 keep the
 * expected slots easy to work out.
 */
#include "stats/sketch/lastseen32.h"

#include <gtest/gtest.h>

#include "stats/sketch/sketch_testing.h"

namespace nv::stats::sketch::lastseen32 {
namespace {

TEST(LastSeen32Sketch, LookupIsMinimumOfSlotsAndZeroWhenOneIsEmpty) {
  Sketch s = NewSketch(0);
  const auto& m = s.moduli();
  const uint64_t c = 123;
  EXPECT_EQ(s.Lookup(c), 0u);

  s.Update(KeySharing(m, c, 0b0111111), 10);  // every row but the last
  EXPECT_EQ(s.Lookup(c), 0u);
  // Fills the one slot still empty, so the answer becomes min(10, 20) = 10.
  s.Update(KeySharing(m, c, 0b1000000), 20);
  EXPECT_EQ(s.Lookup(c), 10u);

  s.Update(c, 30);
  EXPECT_EQ(s.Lookup(c), 30u);
  s.Update(KeySharing(m, c, 0b0000100), 25);
  EXPECT_EQ(s.Lookup(c), 25u);

  s.Reset();
  EXPECT_EQ(s.Lookup(c), 0u);
}

TEST(LastSeen32Sketch, StringListsEveryRow) {
  Sketch s = NewSketch(0);
  s.Update(0, 7);
  // 4 mod 2 is 0, so 9 replaces the 7 in the first row; elsewhere 4 gets its own slot, such as 4
  // mod 3 = 1.
  s.Update(4, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [9 0]\n"
            "Modulus 3: [7 9 0]\n"
            "Modulus 5: [7 0 0 0 9]\n"
            "Modulus 7: [7 0 0 0 9 0 0]\n"
            "Modulus 11: [7 0 0 0 9 0 0 0 0 0 0]\n"
            "Modulus 13: [7 0 0 0 9 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [7 0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace nv::stats::sketch::lastseen32
