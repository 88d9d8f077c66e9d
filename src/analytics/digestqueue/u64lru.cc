#include "analytics/digestqueue/u64lru.h"

namespace nv::analytics::u64lru {

Lru::Lru(uint32_t capacity) : list_(capacity) {
  // The table never holds more than the list; sizing it now keeps rehashing off the
  // queueing path.
  known_.reserve(capacity);
}

std::pair<uint64_t, PushOutcome> Lru::Push(uint64_t value) {
  if (Touch(value)) return {0, PushOutcome::kRefreshed};
  u64dllist::List::Forced f = list_.ForceBack(value);
  known_[value] = f.index;
  if (f.evicted_index < 0) return {0, PushOutcome::kInserted};
  known_.erase(f.evicted_value);
  return {f.evicted_value, PushOutcome::kEvicted};
}

bool Lru::Touch(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

}  // namespace nv::analytics::u64lru
