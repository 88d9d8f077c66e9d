// Test helpers for the sketches: keys chosen to share exactly some of another key's slots,
// and readable outcomes in failure messages.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>

#include "stats/sketch/rows.h"

namespace nv::stats::sketch {

// The first key like + j * step (j >= 1) that shares `like`'s slot in exactly the rows whose
// bits are set in `rows`. With step 2^32 the key keeps `like`'s low 32 bits.
inline uint64_t KeySharing(const std::array<uint32_t, kRows>& moduli, uint64_t like, unsigned rows,
                           uint64_t step = 1) {
  for (uint64_t j = 1; j < 100'000'000; j++) {
    uint64_t k = like + j * step;
    bool ok = true;
    for (int i = 0; i < kRows && ok; i++) {
      ok = (k % moduli[i] == like % moduli[i]) == ((rows >> i) & 1);
    }
    if (ok) return k;
  }
  throw std::runtime_error("no such key");
}

inline constexpr unsigned kAllRows = (1u << kRows) - 1;

inline void PrintTo(Outcome o, std::ostream* os) {
  static const char* const kNames[] = {"never_seen", "perhaps_seen", "definitely_seen"};
  *os << (o <= kDefinitelySeen ? kNames[o] : "outcome?");
}

}  // namespace nv::stats::sketch
