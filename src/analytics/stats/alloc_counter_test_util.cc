// Test helper: counts global operator new calls while counting is switched on. Kept in its
// own translation unit so that no caller sees the replacement's body.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace nv::testing_alloc {
std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own operator new; nothing is counted under them.
extern const bool kCounting;
const bool kCounting = false;
}  // namespace nv::testing_alloc
#else
extern const bool kCounting;
const bool kCounting = true;
}  // namespace nv::testing_alloc

void* operator new(std::size_t n) {
  if (nv::testing_alloc::g_count_allocs.load(std::memory_order_relaxed)) {
    nv::testing_alloc::g_allocs++;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
