// The statistics' per-event cost of handing over tags, and the tag processor's cost per tag.
#include <benchmark/benchmark.h>

#include <string>

#include "analytics/tags/tags.h"

namespace nv::analytics::tags {
namespace {

// The same three tags of a family for every event: the common case.
void BM_SinkOfferRepeats(benchmark::State& state) {
  auto q = MakeChan<QueryTagBatch>(kQueryTagQueueBatches);
  BatchingTagSink sink(q);
  for (auto _ : state) {
    sink.Offer(0x1234567890abcdefull, "db", "customers");
    sink.Offer(0x1234567890abcdefull, "user", "app_rw");
    sink.Offer(0x1234567890abcdefull, "origin", "10.0.0.7");
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SinkOfferRepeats);

// A tag the processor has already seen: a sketch update and nothing else.
void BM_ProcessorAddDuplicate(benchmark::State& state) {
  ResultLogger logger;
  Options o;
  o.max_tag_slots = 100000;
  Processor p(nullptr, logger, "a", o, Time{});
  QueryTag t{0x1234567890abcdefull, "app", "checkout"};
  p.Add(t);
  for (auto _ : state) p.Add(t);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessorAddDuplicate);

}  // namespace
}  // namespace nv::analytics::tags
