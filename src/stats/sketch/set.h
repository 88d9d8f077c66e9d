// A fixed-size membership sketch of 64-bit keys: seven rows of 32-bit key fingerprints.
// Update and Lookup touch exactly seven slots and never allocate; nothing is ever deleted,
// and the three-way outcome shows when overwriting has made an answer uncertain.
// Not thread-safe: a sketch belongs to one task.
#pragma once

#include <array>
#include <cstdint>

#include "stats/sketch/rows.h"

namespace nv::stats::sketch::set {

// The 32-bit fingerprint stored for a key: its low half, else its high half, else (for the
// key 0) a fixed constant, so that a fingerprint is never zero (an empty slot).
inline uint32_t Fingerprint(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  auto high = static_cast<uint32_t>(key >> 32);
  if (high != 0) return high;
  return 0x89A50209;
}

class Sketch {
 public:
  // A sketch sized for `n` keys; see NewSketch.
  explicit Sketch(uint64_t n);

  // Records the key and tells what the sketch knew of it before: never seen when one of its
  // slots was empty, else definitely seen when one held its fingerprint, else perhaps seen.
  Outcome Update(uint64_t key);
  // What the sketch knows of the key, without changing it.
  Outcome Lookup(uint64_t key) const;

  // Keys the smallest row holds at 70% load.
  uint32_t capacity() const { return capacity_; }
  // Updates that found the key never seen (a lower bound of the distinct keys recorded).
  uint32_t used_lower() const { return used_lower_; }
  // Updates that found the key never or perhaps seen (an upper bound).
  uint32_t used_upper() const { return used_upper_; }
  // The row lengths, ascending.
  const std::array<uint32_t, kRows>& moduli() const { return rows_.moduli(); }

 private:
  Rows<uint32_t> rows_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// A sketch for `n` keys (about n * 10 / 7 slots per row). Ends the process with the fatal
// log line "NewSketch unsupported size" when n is beyond the prime table (about 1,048,000).
Sketch NewSketch(uint64_t n);

}  // namespace nv::stats::sketch::set
