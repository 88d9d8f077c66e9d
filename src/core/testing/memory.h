// Test and benchmark helpers for memory: the process's peak resident size, and a count of
// every heap allocation. Linking nv_core_testing_alloc and calling Allocations() replaces
// the global operator new with a counting one. Thread-safe.
#pragma once

#include <cstdint>

namespace nv::test_memory {

// Set under the sanitizers, which own operator new and whose shadow memory dwarfs the
// process's own: then neither allocations nor sizes mean anything.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NV_TESTING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NV_TESTING_SANITIZED 1
#endif
#endif
#ifndef NV_TESTING_SANITIZED
#define NV_TESTING_SANITIZED 0
#endif

inline constexpr bool kMeasuresMemory = !NV_TESTING_SANITIZED;

// The peak resident set size of the process so far, in KiB.
long PeakRssKiB();

// Heap allocations (calls of the global operator new) since the program started; always 0
// when kMeasuresMemory is false.
uint64_t Allocations();

}  // namespace nv::test_memory
