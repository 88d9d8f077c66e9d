#include "stats/sketch/lastseen32p.h"

#include <algorithm>

namespace nv::stats::sketch::lastseen32p {
namespace {

uint32_t FingerprintOf(uint64_t slot) { return static_cast<uint32_t>(slot); }
uint32_t TimeOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }

// Folds one row's slot into the running answer. The outcome does not depend on the order of
// the rows: an empty slot anywhere makes the key never seen (time 0), and otherwise the first
// slot holding the fingerprint gives the time; until one does, the oldest time so far stands.
void Visit(uint64_t v, uint32_t fp, bool& empty, bool& match, uint32_t& time) {
  if (v == 0) {
    empty = true;
  } else if (!match) {
    if (FingerprintOf(v) == fp) {
      match = true;
      time = TimeOf(v);
    } else {
      time = std::min(time, TimeOf(v));
    }
  }
}

Seen Answer(bool empty, bool match, uint32_t time) {
  if (empty) return {0, kNeverSeen};
  if (match) return {time, kDefinitelySeen};
  return {time, kPerhapsSeen};
}

}  // namespace

Sketch::Sketch(uint64_t n) : rows_(n), capacity_(CapacityFor(rows_.moduli()[0])) {}

uint32_t Sketch::StampFor(uint32_t t) {
  if (first_value_ == 0) {
    first_value_ = last_value_ = t == 0 ? 1 : t;
  } else if (t >= last_value_) {
    last_value_ = t;
  }
  return last_value_;
}

void Sketch::Count(Outcome outcome) {
  if (outcome == kNeverSeen) used_lower_++;
  if (outcome != kDefinitelySeen) used_upper_++;
}

Outcome Sketch::Update(uint64_t key, uint32_t t) {
  const uint32_t fp = FingerprintOf(key);
  const uint64_t stored = (uint64_t{StampFor(t)} << 32) | fp;
  uint64_t* slots[kRows];
  bool empty = false, match = false;
  for (int i = 0; i < kRows; i++) {
    slots[i] = &rows_.At(i, key);
    empty |= *slots[i] == 0;
    match |= *slots[i] != 0 && FingerprintOf(*slots[i]) == fp;
  }
  for (uint64_t* slot : slots) *slot = stored;
  Outcome outcome = empty ? kNeverSeen : match ? kDefinitelySeen : kPerhapsSeen;
  Count(outcome);
  return outcome;
}

Seen Sketch::Lookup(uint64_t key) const {
  const uint32_t fp = FingerprintOf(key);
  bool empty = false, match = false;
  uint32_t time = UINT32_MAX;
  for (int i = 0; i < kRows && !empty; i++) Visit(rows_.At(i, key), fp, empty, match, time);
  return Answer(empty, match, time);
}

Seen Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  const uint32_t fp = FingerprintOf(key);
  const uint64_t stored = (uint64_t{StampFor(t)} << 32) | fp;
  bool empty = false, match = false;
  uint32_t time = UINT32_MAX;
  for (int i = 0; i < kRows; i++) {
    uint64_t& slot = rows_.At(i, key);
    Visit(slot, fp, empty, match, time);
    slot = stored;
  }
  Seen seen = Answer(empty, match, time);
  Count(seen.outcome);
  return seen;
}

Sketch NewSketch(uint64_t n) { return Sketch(n); }

}  // namespace nv::stats::sketch::lastseen32p
