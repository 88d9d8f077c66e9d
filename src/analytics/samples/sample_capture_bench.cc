// Handle() on a steady stream of events from a few thousand families whose digests are all
// known already: the usual case of a running agent, where almost no event becomes a sample.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "analytics/samples/sample_capture.h"
#include "analytics/samples/testing_event.h"
#include "core/testing/memory.h"

namespace nv::analytics::samples {
namespace {

struct KnownDigests : DigestSink {
  QueueStatus QueueQueryDigest(uint64_t, std::string_view) override {
    return QueueStatus::kIgnored;
  }
};

void BM_Handle(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  KnownDigests digests;
  QuerySampleQueue out(kQuerySampleQueueCapacity);
  Options o;
  o.host_id = 1;
  SampleCapture capture(o, &digests, &out);

  // Events of the families, with the durations and texts of ordinary traffic; one in 500
  // fails (important), one in 20 is a 1000 ns (unimportant) execution.
  std::mt19937_64 rng(7);
  std::vector<testing::FakeEvent> events(4096);
  for (size_t i = 0; i < events.size(); i++) {
    auto& e = events[i];
    e.id = 0x9e3779b97f4a7c15ull * (rng() % static_cast<uint64_t>(families) + 1);
    e.digest = "select a, b, c from orders where customer_id = ? and status in (...)";
    e.text = "select a, b, c from orders where customer_id = 12345 and status in (1, 2, 3)";
    e.tags = {{"app", "web"}, {"route", "checkout"}};
    e.duration = (i % 20 == 0) ? std::chrono::nanoseconds(1000)
                               : std::chrono::microseconds(200 + rng() % 5000);
    if (i % 500 == 0) e.error = "1213";
  }

  // 500,000 events per second of event time.
  Time now = Time(std::chrono::seconds(1'700'000'000));
  const auto step = std::chrono::microseconds(2);
  size_t i = 0;
  int64_t n = 0;
  int64_t samples = 0;
  const uint64_t allocations_before = ::nv::test_memory::Allocations();
  for (auto _ : state) {
    auto& e = events[i];
    e.timestamp = now;
    capture.Handle(e, now);
    now += step;
    if (++i == events.size()) i = 0;
    // Keep the queue from filling, as the sample sender would.
    if ((++n & 1023) == 0) {
      while (out.TryRecv()) samples++;
    }
  }
  while (out.TryRecv()) samples++;
  const double handled = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  // Only chosen samples allocate (the QuerySample and its strings); everything else is free.
  state.counters["samples_per_event"] = static_cast<double>(samples) / handled;
  state.counters["allocs_per_event"] =
      static_cast<double>(::nv::test_memory::Allocations() - allocations_before) / handled;
}
BENCHMARK(BM_Handle)->Arg(1000)->Arg(5000)->Arg(50000);

}  // namespace
}  // namespace nv::analytics::samples
