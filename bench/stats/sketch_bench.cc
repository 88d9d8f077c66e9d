// Update and lookup rates on sketches sized for 1,000,000 keys and filled with them, with
// allocations per operation (there must be none).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "stats/sketch/lastseen32.h"
#include "stats/sketch/lastseen32p.h"
#include "stats/sketch/set.h"
#include "stats/sketch/setbyte.h"

namespace nv::stats::sketch {
namespace {

// Measures single operations on large sketches that are already populated. One key list feeds both
// the Filled functions, which build each sketch on first use, and RunOverKeys, which walks the
// same keys again, so apart from the unknown-key lookup the operations meet keys inserted before.
// The filled sketches are shared for the life of the process, so what one benchmark writes is
// still there for the next.
constexpr uint64_t kKeys = 1'000'000;

const std::vector<uint64_t>& Keys() {
  static const std::vector<uint64_t> keys = [] {
    // The fixed seed gives the same keys in every run.
    std::mt19937_64 gen(3);
    std::vector<uint64_t> v(kKeys);
    for (auto& k : v) k = gen();
    return v;
  }();
  return keys;
}

set::Sketch& FilledSet() {
  // Callers fetch the sketch before their loop, so the million inserts aren't timed.
  static set::Sketch* s = [] {
    auto* sk = new set::Sketch(kKeys);
    for (uint64_t k : Keys()) sk->Update(k);
    return sk;
  }();
  return *s;
}

lastseen32p::Sketch& FilledLastSeen32p() {
  static lastseen32p::Sketch* s = [] {
    auto* sk = new lastseen32p::Sketch(kKeys);
    uint32_t t = 1;
    for (uint64_t k : Keys()) sk->Update(k, t++);
    return sk;
  }();
  return *s;
}

lastseen32::Sketch& FilledLastSeen32() {
  static lastseen32::Sketch* s = [] {
    auto* sk = new lastseen32::Sketch(kKeys);
    uint32_t t = 1;
    for (uint64_t k : Keys()) sk->Update(k, t++);
    return sk;
  }();
  return *s;
}

// Runs `op(key)` over the keys in order, reporting operations per second and the allocations
// made by 100,000 operations counted outside the timed loop (the framework allocates a little
// around its loop).
template <class Op>
void RunOverKeys(benchmark::State& state, Op op) {
  const auto& keys = Keys();
  uint64_t before = bench::AllocationCount();
  for (size_t k = 0; k < 100'000; k++) benchmark::DoNotOptimize(op(keys[k]));
  const uint64_t allocs = bench::AllocationCount() - before;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(keys[i]));
    // Wraps by comparison, since 1,000,000 isn't a power of two and a bit mask wouldn't fit.
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / 100'000;
}

void BM_SetUpdate(benchmark::State& state) {
  auto& s = FilledSet();
  RunOverKeys(state, [&](uint64_t k) { return s.Update(k); });
}
BENCHMARK(BM_SetUpdate);

void BM_SetLookup(benchmark::State& state) {
  auto& s = FilledSet();
  RunOverKeys(state, [&](uint64_t k) { return s.Lookup(k); });
}
BENCHMARK(BM_SetLookup);

void BM_SetLookupUnknown(benchmark::State& state) {
  auto& s = FilledSet();
  // Flipping all bits of a random 64-bit key gives one that was almost surely never inserted, at
  // next to no extra cost over BM_SetLookup.
  RunOverKeys(state, [&](uint64_t k) { return s.Lookup(~k); });
}
BENCHMARK(BM_SetLookupUnknown);

void BM_LastSeen32pUpdate(benchmark::State& state) {
  auto& s = FilledLastSeen32p();
  // Starts above 1,000,000, the last time written by the fill.
  uint32_t t = 2'000'000;
  RunOverKeys(state, [&](uint64_t k) { return s.Update(k, t++); });
}
BENCHMARK(BM_LastSeen32pUpdate);

void BM_LastSeen32pLookup(benchmark::State& state) {
  auto& s = FilledLastSeen32p();
  RunOverKeys(state, [&](uint64_t k) { return s.Lookup(k).time; });
}
BENCHMARK(BM_LastSeen32pLookup);

void BM_LastSeen32pLookupAndUpdate(benchmark::State& state) {
  auto& s = FilledLastSeen32p();
  uint32_t t = 2'000'000;
  RunOverKeys(state, [&](uint64_t k) { return s.LookupAndUpdate(k, t++).time; });
}
BENCHMARK(BM_LastSeen32pLookupAndUpdate);

void BM_LastSeen32Update(benchmark::State& state) {
  auto& s = FilledLastSeen32();
  uint32_t t = 2'000'000;
  RunOverKeys(state, [&](uint64_t k) {
    s.Update(k, t);
    // RunOverKeys needs a value for DoNotOptimize; t++ yields the time just written, then advances
    // it.
    return t++;
  });
}
BENCHMARK(BM_LastSeen32Update);

void BM_LastSeen32Lookup(benchmark::State& state) {
  auto& s = FilledLastSeen32();
  RunOverKeys(state, [&](uint64_t k) { return s.Lookup(k); });
}
BENCHMARK(BM_LastSeen32Lookup);

// Tag-like byte strings of about 30 bytes.
void BM_SetByteUpdate(benchmark::State& state) {
  static setbyte::Sketch* s = new setbyte::Sketch(kKeys);
  std::vector<std::string> tags;
  // The mask 4095 below relies on this count being 4,096. The strings run from 21 to 28 bytes, as
  // the last number is 4095 * 7919 = 32,428,305.
  for (int i = 0; i < 4096; i++) tags.push_back("application=service-" + std::to_string(i * 7919));
  uint64_t before = bench::AllocationCount();
  // The first 4,096 updates offer every tag once, so the timed loop repeats strings the sketch was
  // already given.
  for (size_t k = 0; k < 100'000; k++) benchmark::DoNotOptimize(s->Update(tags[k & 4095]));
  const uint64_t allocs = bench::AllocationCount() - before;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Update(tags[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / 100'000;
}
BENCHMARK(BM_SetByteUpdate);

}  // namespace
}  // namespace nv::stats::sketch
