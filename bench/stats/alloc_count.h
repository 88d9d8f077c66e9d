// Allocation counting for the stats benchmarks: this binary replaces the global operator new,
// so a benchmark can report how many allocations its loop made. Thread-safe (atomic count).
#pragma once

#include <cstdint>

namespace nv::stats::bench {

// Allocations made through operator new since the process started.
uint64_t AllocationCount();

}  // namespace nv::stats::bench
