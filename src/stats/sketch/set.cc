/*
 * Writes a key's fingerprint into one slot of all seven rows and judges a key by those slots. An
 * empty slot outweighs a match, in Update and Lookup alike.
 */
#include "stats/sketch/set.h"

namespace nv::stats::sketch::set {

// capacity_ reads the moduli of rows_, so rows_ must stay declared first.
Sketch::Sketch(uint64_t n) : rows_(n), capacity_(CapacityFor(rows_.moduli()[0])) {}

Outcome Sketch::Update(uint64_t key) {
  const uint32_t fp = Fingerprint(key);
  uint32_t* slots[kRows];
  bool empty = false, match = false;
  // Read all seven slots before writing any, so the outcome describes the sketch as it was.
  for (int i = 0; i < kRows; i++) {
    slots[i] = &rows_.At(i, key);
    empty |= *slots[i] == 0;
    match |= *slots[i] == fp;
  }
  for (uint32_t* slot : slots) *slot = fp;
  if (empty) {
    used_lower_++;
    used_upper_++;
    return kNeverSeen;
  }
  if (match) return kDefinitelySeen;
  used_upper_++;
  return kPerhapsSeen;
}

Outcome Sketch::Lookup(uint64_t key) const {
  const uint32_t fp = Fingerprint(key);
  int i = 0;
  for (; i < kRows; i++) {
    uint32_t v = rows_.At(i, key);
    if (v == 0) return kNeverSeen;
    if (v == fp) break;
  }
  if (i == kRows) return kPerhapsSeen;
  // A match is not enough: keys 1 and 0x100000001 share fingerprint 1, so a row still empty proves
  // this key was never recorded.
  for (i++; i < kRows; i++) {
    if (rows_.At(i, key) == 0) return kNeverSeen;
  }
  return kDefinitelySeen;
}

Sketch NewSketch(uint64_t n) { return Sketch(n); }

}  // namespace nv::stats::sketch::set
