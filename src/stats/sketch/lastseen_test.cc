/*
 * Checks the prime source against an independent sieve, then the row lengths and capacities that
 * the sketch variants derive from those primes. The sieve also supplies the expected values at the
 * table's end, including the largest size a sketch can have before construction ends the process.
 */
#include "stats/sketch/lastseen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "stats/sketch/lastseen32.h"
#include "stats/sketch/lastseen32p.h"
#include "stats/sketch/prime_table.h"
#include "stats/sketch/set.h"
#include "stats/sketch/setbyte.h"

namespace nv::stats::sketch {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every prime below the table's limit, by a plain sieve over all integers.
std::vector<uint32_t> AllPrimes() {
  std::vector<bool> composite(kPrimeTableLimit, false);
  std::vector<uint32_t> primes;
  for (uint32_t i = 2; i < kPrimeTableLimit; i++) {
    if (composite[i]) continue;
    primes.push_back(i);
    // Smaller multiples of i have a smaller prime factor and are already marked. The 64-bit
    // product keeps i * i from wrapping once i exceeds 65,535.
    for (uint64_t m = uint64_t{i} * i; m < kPrimeTableLimit; m += i) composite[m] = true;
  }
  return primes;
}

TEST(GetPrimesFrom, TableHoldsExactlyThePrimes) {
  std::vector<uint32_t> want = AllPrimes();
  EXPECT_EQ(want.size(), 114'035u);
  // Asks for more primes than exist, so the walk must stop at the table's end and any surplus
  // entry would show.
  EXPECT_THAT(lastseen::GetPrimesFrom(0, 200'000), ElementsAreArray(want));
}

TEST(GetPrimesFrom, StartsAtFromAndStopsAtCountOrTableEnd) {
  std::vector<uint32_t> all = AllPrimes();
  // Asking for seven primes from just below these three must return only the three.
  std::vector<uint32_t> last3(all.end() - 3, all.end());
  struct Case {
    uint64_t from;
    int count;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, 3, {2, 3, 5}},
      {2, 3, {2, 3, 5}},
      {3, 3, {3, 5, 7}},
      {4, 2, {5, 7}},
      {10, 7, {11, 13, 17, 19, 23, 29, 31}},
      {11, 1, {11}},
      {24, 2, {29, 31}},
      {1'428'572, 2, {1'428'587, 1'428'593}},
      {uint64_t{all[all.size() - 3]} - 1, 7, last3},
      {kPrimeTableLimit, 7, {}},
      {UINT64_MAX, 7, {}},
      {5, 0, {}},
      {5, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " count " << c.count);
    EXPECT_THAT(lastseen::GetPrimesFrom(c.from, c.count), ElementsAreArray(c.want));
  }
}

// The first modulus is the smallest prime not less than ceil(n * 10 / 7), and the capacity is
// seven tenths of it, rounded up. For n = 7 the start is 10, the prime 11, and 7.7 gives capacity
// 8.
TEST(NewSketch, ModuliAndCapacity) {
  struct Case {
    uint64_t n;
    std::array<uint32_t, kRows> moduli;
    uint32_t capacity;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}, 2},
      {1, {2, 3, 5, 7, 11, 13, 17}, 2},   // ceil(10 / 7) = 2
      {2, {3, 5, 7, 11, 13, 17, 19}, 3},  // ceil(20 / 7) = 3
      {7, {11, 13, 17, 19, 23, 29, 31}, 8},
      {1'000'000,
       {1'428'587, 1'428'593, 1'428'601, 1'428'613, 1'428'631, 1'428'649, 1'428'671},
       1'000'011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    set::Sketch s = set::NewSketch(c.n);
    EXPECT_EQ(s.moduli(), c.moduli);
    EXPECT_EQ(s.capacity(), c.capacity);
    lastseen32p::Sketch p = lastseen32p::NewSketch(c.n);
    EXPECT_EQ(p.moduli(), c.moduli);
    EXPECT_EQ(p.capacity(), c.capacity);
    EXPECT_EQ(lastseen32::NewSketch(c.n).moduli(), c.moduli);
    EXPECT_EQ(setbyte::NewSketch(c.n).keys().moduli(), c.moduli);
  }
}

// The largest supported size is the one whose ceil(n * 10 / 7) still leaves seven primes in
// the table; one more is fatal, for every variant.
TEST(NewSketchDeathTest, UnsupportedSizeIsFatal) {
  std::vector<uint32_t> all = AllPrimes();
  uint64_t seventh_last = all[all.size() - 7];
  // Rounding down gives the greatest n whose ceil(n * 10 / 7) does not pass the seventh-last
  // prime, the last start with seven primes left.
  uint64_t largest = seventh_last * 7 / 10;
  EXPECT_EQ(set::NewSketch(largest).moduli()[0], seventh_last);

  // UINT64_MAX covers a size whose product with 10 does not fit in 64 bits.
  for (uint64_t n : {largest + 1, uint64_t{2'000'000}, UINT64_MAX}) {
    SCOPED_TRACE(n);
    // The statement runs in a child process, so its exit leaves the test program running.
    EXPECT_EXIT(set::NewSketch(n), ::testing::ExitedWithCode(1), "NewSketch unsupported size");
  }
  EXPECT_EXIT(lastseen32p::NewSketch(largest + 1), ::testing::ExitedWithCode(1),
              "NewSketch unsupported size");
  EXPECT_EXIT(lastseen32::NewSketch(largest + 1), ::testing::ExitedWithCode(1),
              "NewSketch unsupported size");
  EXPECT_EXIT(setbyte::NewSketch(largest + 1), ::testing::ExitedWithCode(1),
              "NewSketch unsupported size");
}

}  // namespace
}  // namespace nv::stats::sketch
