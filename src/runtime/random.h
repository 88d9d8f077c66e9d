// The process-wide pseudo-random generator (64-bit Mersenne twister), seeded at start-up
// from the clock. For jitter and spreading load, never for secrets. Thread-safe: one lock
// guards the generator.
#pragma once

#include <cstdint>

namespace nv::runtime {

// Restarts the generator from `seed`.
void SeedRandom(uint64_t seed);

// The generator's next number.
uint64_t RandomUint64();

}  // namespace nv::runtime
