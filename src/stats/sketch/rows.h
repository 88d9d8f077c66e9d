// The layout shared by the sketches: seven rows whose lengths are the first seven primes not
// less than ceil(n * 10 / 7); key k lives in slot k mod m_i of row i, and a zero slot is
// empty. All slots sit in one zero-filled allocation made at creation; lookups and updates
// never allocate. Not thread-safe: a sketch belongs to one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace nv::stats::sketch {

// What a sketch knows about a key.
enum Outcome : uint8_t {
  kNeverSeen = 0,       // at least one of the key's slots is empty
  kPerhapsSeen = 1,     // every slot is occupied, none holds the key's fingerprint
  kDefinitelySeen = 2,  // no slot is empty and at least one holds the fingerprint
};

inline constexpr int kRows = 7;

// The seven moduli for a sketch of `n` keys. Ends the process with the fatal log line
// "NewSketch unsupported size" when the prime table cannot supply seven primes.
std::array<uint32_t, kRows> ModuliFor(uint64_t n);

// Keys the smallest row holds at 70% load: (m0 * 7 + 9) / 10.
inline uint32_t CapacityFor(uint32_t m0) {
  return static_cast<uint32_t>((uint64_t{m0} * 7 + 9) / 10);
}

template <class Slot>
class Rows {
 public:
  explicit Rows(uint64_t n) : moduli_(ModuliFor(n)) {
    size_t total = 0;
    for (int i = 0; i < kRows; i++) {
      offsets_[i] = total;
      total += moduli_[i];
    }
    size_ = total;
    // calloc leaves large untouched rows to the kernel's zero pages, so memory is only
    // committed as slots are written.
    slots_.reset(static_cast<Slot*>(std::calloc(total, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
  }

  const std::array<uint32_t, kRows>& moduli() const { return moduli_; }

  // The slot of `key` in row `row`.
  Slot& At(int row, uint64_t key) { return slots_.get()[offsets_[row] + key % moduli_[row]]; }
  const Slot& At(int row, uint64_t key) const {
    return slots_.get()[offsets_[row] + key % moduli_[row]];
  }

  // Row `row` as a pointer to its first slot (moduli()[row] slots).
  const Slot* Row(int row) const { return slots_.get() + offsets_[row]; }

  // Empties every slot.
  void Clear() {
    for (size_t i = 0; i < size_; i++) slots_.get()[i] = 0;
  }

 private:
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  std::array<uint32_t, kRows> moduli_;
  std::array<size_t, kRows> offsets_{};
  size_t size_ = 0;
  std::unique_ptr<Slot, Free> slots_;
};

}  // namespace nv::stats::sketch
