#include "stats/sketch/rows.h"

#include <vector>

#include "log/log.h"
#include "stats/sketch/lastseen.h"

namespace nv::stats::sketch {

std::array<uint32_t, kRows> ModuliFor(uint64_t n) {
  // ceil(n * 10 / 7) in integer arithmetic; sizes whose product would overflow are far beyond
  // the table anyway.
  constexpr uint64_t kLargest = (UINT64_MAX - 6) / 10;
  std::vector<uint32_t> primes;
  if (n <= kLargest) primes = lastseen::GetPrimesFrom((n * 10 + 6) / 7, kRows);
  if (primes.size() < static_cast<size_t>(kRows)) log::Fatal("NewSketch unsupported size");
  std::array<uint32_t, kRows> moduli;
  for (int i = 0; i < kRows; i++) moduli[i] = primes[i];
  return moduli;
}

}  // namespace nv::stats::sketch
