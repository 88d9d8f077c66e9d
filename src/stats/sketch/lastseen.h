// The prime source of the sketches: primes taken from the built-in bit table of the odd
// numbers below 1,498,112. Pure functions over read-only data; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nv::stats::sketch::lastseen {

// The first `count` primes not less than `from`, ascending (2 comes first when `from` is at
// most 2). Fewer come back when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint64_t from, int count);

}  // namespace nv::stats::sketch::lastseen
