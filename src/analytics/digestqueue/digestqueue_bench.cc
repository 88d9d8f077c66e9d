// The per-event cost of QueueQueryDigest for a family already known (the common case).
#include <benchmark/benchmark.h>

#include "analytics/digestqueue/digest_queue.h"

namespace nv::analytics::digestqueue {
namespace {

void BM_QueueKnownDigest(benchmark::State& state) {
  DigestQueue q(kDefaultQueueSize, 20000, 0);
  for (uint64_t id = 1; id <= 1000; id++) q.QueueQueryDigest(id, "select ?");
  uint64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.QueueQueryDigest(id % 1000 + 1, "select ?"));
    id++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueKnownDigest);

}  // namespace
}  // namespace nv::analytics::digestqueue
