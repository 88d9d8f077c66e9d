// Inserts and queries on the 0.99 quantile stream, with allocations per operation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_count.h"
#include "stats/quantile.h"

namespace nv::stats::quantile {
namespace {

// Latency-like values (log-normal, in milliseconds), repeated.
const std::vector<double>& Values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 gen(1);
    std::lognormal_distribution<double> dist(1, 1.5);
    std::vector<double> v(1 << 16);
    for (double& x : v) x = dist(gen);
    return v;
  }();
  return values;
}

void BM_QuantileInsert(benchmark::State& state) {
  const auto& values = Values();
  Stream s = NewTargeted({0.99});
  // Warm the summary to its working size so the loop measures steady state, then count the
  // allocations of 100,000 inserts outside the timed loop.
  for (double v : values) s.Insert(v);
  uint64_t before = bench::AllocationCount();
  for (size_t k = 0; k < 100'000; k++) s.Insert(values[k & (values.size() - 1)]);
  const uint64_t allocs = bench::AllocationCount() - before;
  size_t i = 0;
  for (auto _ : state) {
    s.Insert(values[i++ & (values.size() - 1)]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / 100'000;
  state.counters["summary_size"] = static_cast<double>(s.summary().size());
}
BENCHMARK(BM_QuantileInsert);

// One statistics interval: `range(0)` inserts, the 0.99 query, then the reset that ends the
// interval.
void BM_QuantileIntervalQuery(benchmark::State& state) {
  const auto& values = Values();
  const auto per_interval = static_cast<size_t>(state.range(0));
  Stream s = NewTargeted({0.99});
  size_t i = 0;
  auto interval = [&] {
    for (size_t k = 0; k < per_interval; k++) s.Insert(values[i++ & (values.size() - 1)]);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  };
  for (int k = 0; k < 10; k++) interval();  // lets the lists reach their working capacity
  uint64_t before = bench::AllocationCount();
  for (int k = 0; k < 100; k++) interval();
  const uint64_t allocs = bench::AllocationCount() - before;
  for (auto _ : state) interval();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["allocs_per_interval"] = static_cast<double>(allocs) / 100;
}
BENCHMARK(BM_QuantileIntervalQuery)->Arg(100)->Arg(499)->Arg(3000);

}  // namespace
}  // namespace nv::stats::quantile
