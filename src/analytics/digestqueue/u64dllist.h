// An index-linked circular list of uint64 values in a fixed array: no allocation after
// construction. The front is the oldest value, the back (the front's prev) the newest.
// Free slots form a stack at the tail of the free array, whose top is at Len(). Not
// thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <vector>

namespace nv::analytics::u64dllist {

inline constexpr uint32_t kNoIndex = 0xffffffff;

class List {
 public:
  // A list of up to `capacity` values; 0 ends the process with "invalid list capacity".
  explicit List(uint32_t capacity);

  // Stores the value at the back and returns its index. The list must not be full (a full
  // list ends the process with "PushBack on a full list").
  uint32_t PushBack(uint64_t value);

  struct Forced {
    uint32_t index = kNoIndex;   // where the value was stored
    int64_t evicted_index = -1;  // the front's index when it had to go, else -1
    uint64_t evicted_value = 0;  // the front's value when it had to go
  };
  // Like PushBack, but a full list first gives up its front.
  Forced ForceBack(uint64_t value);

  // Makes the value at the index the newest. The index must hold a value.
  void MoveToBack(uint32_t index);

  // Frees the index and returns its value. An empty list, an index out of range or a free
  // index ends the process with "Remove and item not present".
  uint64_t Remove(uint32_t index);

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  bool Full() const { return length_ == capacity_; }
  // Index of the front (oldest), kNoIndex when empty.
  uint32_t FrontIndex() const { return first_; }
  uint64_t At(uint32_t index) const { return node_[index].val; }
  // The values from front to back.
  std::vector<uint64_t> Values() const;

 private:
  struct Node {
    uint64_t val = 0;
    uint32_t prev = kNoIndex;
    uint32_t next = kNoIndex;  // kNoIndex while the node is free
  };
  bool InUse(uint32_t index) const { return index < capacity_ && node_[index].next != kNoIndex; }
  void Unlink(uint32_t index);
  void LinkBeforeFront(uint32_t index);

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;
  uint32_t first_ = kNoIndex;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace nv::analytics::u64dllist
