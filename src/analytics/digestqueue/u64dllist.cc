/*
 * Keeps a circular list in a fixed node array, linked by index, with the unused slots on a stack
 * in freelist_. PushBack takes a slot from the stack and links it behind the back; Remove unlinks
 * it and returns it. length_ is both the element count and the stack's top, so it must change
 * together with the stack.
 */
#include "analytics/digestqueue/u64dllist.h"

#include "log/log.h"

namespace nv::analytics::u64dllist {

List::List(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) log::Fatalln("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  for (uint32_t i = 0; i < capacity; i++) freelist_[i] = i;
}

// In a circle, the place before the front is the back, so linking there without moving first_
// appends.
void List::LinkBeforeFront(uint32_t index) {
  Node& n = node_[index];
  if (first_ == kNoIndex) {
    n.prev = n.next = index;
    first_ = index;
    return;
  }
  uint32_t back = node_[first_].prev;
  n.prev = back;
  n.next = first_;
  node_[back].next = index;
  node_[first_].prev = index;
}

// Leaves first_ and the node's own links alone; a caller that unlinks the front must move first_
// itself.
void List::Unlink(uint32_t index) {
  Node& n = node_[index];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

uint32_t List::PushBack(uint64_t value) {
  if (length_ == capacity_) log::Fatalln("PushBack on a full list");
  uint32_t index = freelist_[length_];
  length_++;
  node_[index].val = value;
  LinkBeforeFront(index);
  return index;
}

List::Forced List::ForceBack(uint64_t value) {
  Forced f;
  if (length_ == capacity_) {
    f.evicted_index = first_;
    f.evicted_value = Remove(first_);
  }
  f.index = PushBack(value);
  return f;
}

void List::MoveToBack(uint32_t index) {
  if (!InUse(index)) return;
  if (index == node_[first_].prev) return;  // already the back
  if (index == first_) {
    // The circle already has it right behind the back: advancing the front is enough.
    first_ = node_[first_].next;
    return;
  }
  Unlink(index);
  LinkBeforeFront(index);
}

uint64_t List::Remove(uint32_t index) {
  if (length_ == 0 || !InUse(index)) log::Fatalln("Remove and item not present");
  length_--;
  // With three values, a freed slot goes to position 2, where the next PushBack looks first.
  freelist_[length_] = index;
  Node& n = node_[index];
  if (length_ == 0) {
    first_ = kNoIndex;
  } else {
    if (index == first_) first_ = n.next;
    Unlink(index);
  }
  // An unset next is what InUse reads as free, so this must follow the uses of n.next above.
  n.next = n.prev = kNoIndex;
  return n.val;
}

std::vector<uint64_t> List::Values() const {
  std::vector<uint64_t> out;
  if (first_ == kNoIndex) return out;
  uint32_t i = first_;
  do {
    out.push_back(node_[i].val);
    i = node_[i].next;
  } while (i != first_);
  return out;
}

}  // namespace nv::analytics::u64dllist
