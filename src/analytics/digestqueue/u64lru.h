// A recency table of uint64 values with a fixed capacity: the least recently pushed or
// touched value goes first when room is needed. Built on u64dllist (front = least recent).
// Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/digestqueue/u64dllist.h"

namespace nv::analytics::u64lru {

enum class PushOutcome : int {
  kInserted = 0,   // new value, there was room
  kRefreshed = 1,  // already present: now the most recent
  kEvicted = 2,    // new value, the least recent one went to make room
};

class Lru {
 public:
  // 0 ends the process with "invalid list capacity".
  explicit Lru(uint32_t capacity);

  // Records the value as the most recent; returns the evicted value (0 unless kEvicted).
  std::pair<uint64_t, PushOutcome> Push(uint64_t value);
  // Makes a present value the most recent; false when it is not present.
  bool Touch(uint64_t value);
  // Removes the value; false when it was not present.
  bool Evict(uint64_t value);
  bool Contains(uint64_t value) const { return known_.count(value) != 0; }
  size_t Len() const { return known_.size(); }
  // From least to most recent.
  std::vector<uint64_t> Values() const { return list_.Values(); }

 private:
  u64dllist::List list_;
  std::unordered_map<uint64_t, uint32_t> known_;
};

}  // namespace nv::analytics::u64lru
