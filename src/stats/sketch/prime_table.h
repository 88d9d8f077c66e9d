// The built-in prime bit table of the sketches: one bit per odd number below
// kPrimeTableLimit (bit i of the table stands for 2i+1), set for primes. The table is
// generated at build time and is read-only, so it is safe to read from any thread.
#pragma once

#include <cstdint>

namespace nv::stats::sketch {

inline constexpr uint32_t kPrimeTableLimit = 1'498'112;
inline constexpr uint32_t kPrimeTableWords = kPrimeTableLimit / 2 / 64;
static_assert(kPrimeTableLimit % 128 == 0, "the table holds whole 64-bit words");

extern const uint64_t kOddPrimeBits[kPrimeTableWords];

// Whether the odd number 2i+1 is prime, for i < kPrimeTableLimit / 2.
inline bool OddIsPrime(uint32_t i) { return (kOddPrimeBits[i / 64] >> (i % 64)) & 1; }

}  // namespace nv::stats::sketch
