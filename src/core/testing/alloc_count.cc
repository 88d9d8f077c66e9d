// The counting operator new. In a translation unit of its own, so that only programs that
// call Allocations() get it, and no caller sees the replacement's body.
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/testing/memory.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

uint64_t nv::test_memory::Allocations() { return g_allocations.load(std::memory_order_relaxed); }

#if !NV_TESTING_SANITIZED
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// g++ pairs the inlined replacement new with free() and warns of a mismatch that is not one:
// both sides are the replacements here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
