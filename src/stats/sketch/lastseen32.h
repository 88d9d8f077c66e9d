// A fixed-size last-seen sketch of 64-bit keys: seven rows of 32-bit time values and nothing
// else. A key's time is the oldest of its seven slots, so a key sharing slots with newer keys
// reads as seen at most that recently; 0 means a slot is empty. Lookup and Update are inline,
// touch seven slots and never allocate. Not thread-safe: a sketch belongs to one task.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "stats/sketch/rows.h"

namespace nv::stats::sketch::lastseen32 {

class Sketch {
 public:
  // A sketch sized for `n` keys; see NewSketch.
  explicit Sketch(uint64_t n) : rows_(n) {}

  // The minimum of the key's seven slots: 0 when any of them is empty.
  uint32_t Lookup(uint64_t key) const {
    uint32_t t = rows_.At(0, key);
    for (int i = 1; i < kRows; i++) t = std::min(t, rows_.At(i, key));
    return t;
  }
  // Writes `value` to all seven of the key's slots.
  void Update(uint64_t key, uint32_t value) {
    for (int i = 0; i < kRows; i++) rows_.At(i, key) = value;
  }
  // Empties every slot.
  void Reset() { rows_.Clear(); }
  // Per row, "Modulus <length>: [v0 v1 ...]" and a newline. Allocates; for debugging.
  std::string String() const;

  const std::array<uint32_t, kRows>& moduli() const { return rows_.moduli(); }

 private:
  Rows<uint32_t> rows_;
};

// A sketch for `n` keys. Ends the process with the fatal log line
// "NewSketch unsupported size" when n is beyond the prime table (about 1,048,000).
inline Sketch NewSketch(uint64_t n) { return Sketch(n); }

}  // namespace nv::stats::sketch::lastseen32
