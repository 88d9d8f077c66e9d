// A fixed-size last-seen sketch of 64-bit keys: seven rows of slots holding a 32-bit time
// and a 32-bit key fingerprint ((time << 32) | fingerprint). Stored times never go
// backwards and are never 0, so a used slot is never mistaken for an empty one. Every
// operation touches exactly seven slots and never allocates. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "stats/sketch/rows.h"

namespace nv::stats::sketch::lastseen32p {

// A time and what the sketch knew of the key.
struct Seen {
  uint32_t time;
  Outcome outcome;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class Sketch {
 public:
  // A sketch sized for `n` keys; see NewSketch.
  explicit Sketch(uint64_t n);

  // Records the key at time t (see StampFor) and tells what the sketch knew of it before.
  Outcome Update(uint64_t key, uint32_t t);
  // What the sketch knows of the key: the time of its first slot holding the key's
  // fingerprint when definitely seen, the oldest time of its slots when perhaps seen, and 0
  // when never seen.
  Seen Lookup(uint64_t key) const;
  // Lookup followed by Update in one pass over the rows.
  Seen LookupAndUpdate(uint64_t key, uint32_t t);

  uint32_t capacity() const { return capacity_; }
  uint32_t used_lower() const { return used_lower_; }
  uint32_t used_upper() const { return used_upper_; }
  // The first time stored (0 before the first update) and the newest.
  uint32_t first_value() const { return first_value_; }
  uint32_t last_value() const { return last_value_; }
  const std::array<uint32_t, kRows>& moduli() const { return rows_.moduli(); }

 private:
  // The time an update at t stores: 1 for a first update at 0, the newest time seen so far
  // when t is older than it, else t.
  uint32_t StampFor(uint32_t t);
  void Count(Outcome outcome);

  Rows<uint64_t> rows_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// A sketch for `n` keys. Ends the process with the fatal log line
// "NewSketch unsupported size" when n is beyond the prime table (about 1,048,000).
Sketch NewSketch(uint64_t n);

}  // namespace nv::stats::sketch::lastseen32p
