// A membership sketch of byte strings: a set sketch keyed by the CRC-64/XZ of the bytes
// (ECMA-182 polynomial, reflected, initial value and final XOR all ones). Updates never
// allocate. Not thread-safe: a sketch belongs to one task.
#pragma once

#include <cstdint>
#include <string_view>

#include "stats/sketch/set.h"

namespace nv::stats::sketch::setbyte {

// CRC-64/XZ of the bytes ("123456789" gives 0x995DC9BBDF1939FA).
uint64_t Crc64(std::string_view bytes);

class Sketch {
 public:
  // A sketch sized for `n` byte strings; see NewSketch.
  explicit Sketch(uint64_t n) : set_(n) {}

  // Records the bytes and returns the set sketch's outcome for their CRC-64.
  Outcome Update(std::string_view bytes) { return set_.Update(Crc64(bytes)); }

  // The underlying set sketch (capacity, counters, lookups by CRC-64).
  const set::Sketch& keys() const { return set_; }

 private:
  set::Sketch set_;
};

// A sketch for `n` byte strings. Ends the process with the fatal log line
// "NewSketch unsupported size" when n is beyond the prime table (about 1,048,000).
inline Sketch NewSketch(uint64_t n) { return Sketch(n); }

}  // namespace nv::stats::sketch::setbyte
