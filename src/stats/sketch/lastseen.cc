/*
 * Collects primes by walking a bit table of odd numbers upward; 2 is added separately because the
 * table cannot hold it.
 */
#include "stats/sketch/lastseen.h"

#include "stats/sketch/prime_table.h"

namespace nv::stats::sketch::lastseen {

std::vector<uint32_t> GetPrimesFrom(uint64_t from, int count) {
  std::vector<uint32_t> primes;
  if (count <= 0) return primes;
  primes.reserve(static_cast<size_t>(count));
  if (from <= 2) {
    primes.push_back(2);
    // Resuming at 3 starts the walk at index 1, skipping index 0, the number 1.
    from = 3;
  }
  // Index of the first odd number not less than `from`.
  for (uint64_t i = from / 2; i < kPrimeTableLimit / 2 && static_cast<int>(primes.size()) < count;
       i++) {
    if (OddIsPrime(static_cast<uint32_t>(i))) primes.push_back(static_cast<uint32_t>(2 * i + 1));
  }
  return primes;
}

}  // namespace nv::stats::sketch::lastseen
