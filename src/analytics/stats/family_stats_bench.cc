// Add() over a realistic mix of events (thousands of families, a few users and callers,
// some errors and comment tags), and the memory a live family costs.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "analytics/stats/family_stats.h"

namespace nv::analytics::stats {
namespace {

using namespace std::chrono_literals;

// A fixed time in place of the clock, so each run hands the same times to the statistics.
const Time kStart = Time(std::chrono::seconds(1'800'000'000));

// Plain fields behind the QueryEvent interface. The string views and the tag span point into the
// event itself, so an event must stay alive and unmoved while they are in use. The constant
// answers keep it an ordinary execution: not blacklisted, no cursor operation, no index or slow
// flags.
struct Event : QueryEvent {
  std::string action = "query";
  std::string db, user, origin, verb, error;
  std::vector<Tag> tags;
  uint64_t id = 0;
  Duration duration{};
  uint64_t rows = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return rows; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return db; }
  std::string_view Digest() const override { return {}; }
  bool DigestIsTruncated() const override { return false; }
  Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return rows * 3; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return rows; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return false; }
  Time Timestamp() const override { return kStart; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

// Counts the offers and stores nothing, so the sink adds next to no cost to Add(). A null sink
// would not do here, because then no query tags are produced.
struct NullSink : QueryTagSink {
  void Offer(uint64_t, std::string_view, std::string_view) override { offers++; }
  uint64_t offers = 0;
};

// `n` events over `families` families: 3 users, 4 callers (with client ports), 2 databases,
// 4 verbs, 1% errors, 10% with two comment tags.
std::vector<Event> Corpus(int n, int families) {
  // The seed is fixed, so equal arguments give equal events and results can be compared between
  // runs.
  std::mt19937_64 rng(42);
  const char* users[] = {"app", "Reporting", "batch"};
  const char* dbs[] = {"commerce", "customer_0001"};
  const char* verbs[] = {"select", "insert", "update", "delete"};
  std::vector<Event> out(static_cast<size_t>(n));
  for (auto& e : out) {
    const uint64_t f = rng() % static_cast<uint64_t>(families);
    // Multiplying by an odd constant modulo 2^64 maps distinct f to distinct ids spread over the
    // 64 bits, and f + 1 keeps the id from being 0.
    e.id = 0x9e3779b97f4a7c15ULL * (f + 1);
    // Action, database and verb follow from f and not from a new draw, so a family keeps them in
    // each of its events. With f = 10 they are "execute", "commerce" and "update".
    e.action = f % 10 == 0 ? "execute" : "query";
    e.db = dbs[f % 2];
    e.user = users[rng() % 3];
    // 4 addresses times 8 ports give 32 raw texts for 4 callers, which exercises the cache from
    // raw to cleaned origins.
    e.origin = "10.0.0." + std::to_string(rng() % 4) + ":" + std::to_string(40000 + rng() % 8);
    e.verb = verbs[f % 4];
    // 50 us to 20,049 us, so each event falls in a latency band, from the first up to the 20 to 40
    // ms one.
    e.duration = std::chrono::microseconds(50 + rng() % 20000);
    e.rows = rng() % 10;
    if (rng() % 100 == 0) e.error = "1062";
    if (rng() % 10 == 0) e.tags = {{"app", "web"}, {"route", "r" + std::to_string(rng() % 20)}};
  }
  return out;
}

void BM_Add(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  // 65,536 events, about 13 per family with 5,000 families. The size must stay a power of two for
  // the index mask below.
  const auto events = Corpus(1 << 16, families);
  NullSink sink;
  FamilyStatistics stats(Options{}, &sink, nullptr, nullptr, kStart);
  Time now = kStart;
  for (const auto& e : events) stats.Add(e, now);  // warm: every value known
  telemetry::Sample s;
  // Ends the warm-up interval, so its counters and sampled durations don't carry over into the
  // timed part.
  stats.Interval(kStart + 1s, &s);
  size_t i = 0;
  int64_t since_tick = 0;
  for (auto _ : state) {
    now += 2us;  // 500,000 events per second of simulated time
    stats.Add(events[i], now);
    // The mask wraps the index without a division: (65,535 + 1) & 65,535 is 0.
    i = (i + 1) & (events.size() - 1);
    if (++since_tick == 500'000) {  // one interval per simulated second, outside the timing
      state.PauseTiming();
      stats.Interval(now, &s);
      since_tick = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["families"] = static_cast<double>(stats.families());
}
BENCHMARK(BM_Add)->Arg(5000)->Arg(20000);

void BM_Interval(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  const auto events = Corpus(families * 4, families);
  NullSink sink;
  FamilyStatistics stats(Options{}, &sink, nullptr, nullptr, kStart);
  telemetry::Sample s;
  Time now = kStart;
  // Interval() resets the counters, so the corpus is added again before each call, outside the
  // timing. Otherwise the later calls would find no executions to turn into points.
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : events) {
      now += 2us;
      stats.Add(e, now);
    }
    state.ResumeTiming();
    stats.Interval(now, &s);
  }
  state.counters["points"] = static_cast<double>(s.points.size());
}
BENCHMARK(BM_Interval)->Arg(5000)->Unit(benchmark::kMillisecond);

// Heap bytes per live family: 20,000 families seen 8 times each at 2,500 sampled events per
// second with an interval every second, measured with mallinfo2 (small and mapped blocks).
void BM_MemoryPerFamily(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Event> events;
    {
      // The inner scope ends the life of `all` before the first heap reading, and the events
      // themselves exist before it, so neither is charged to the statistics.
      auto all = Corpus(families * 8, families);
      events = std::move(all);
    }
    NullSink sink;
    malloc_trim(0);
    auto heap = [] {
      const auto m = mallinfo2();
      // Bytes in use in the arenas plus bytes in separately mapped blocks. Large tables may be
      // mapped, so the first number alone could miss them.
      return m.uordblks + m.hblkhd;
    };
    const size_t before = heap();
    // Allocated on the heap so that the object itself is part of the difference.
    auto stats = std::make_unique<FamilyStatistics>(Options{}, &sink, nullptr, nullptr, kStart);
    Time now = kStart;
    telemetry::Sample s;
    int n = 0;
    for (const auto& e : events) {
      now += 400us;  // every event quantile-sampled
      stats->Add(e, now);
      // 2,500 events at 400 us make one simulated second.
      if (++n % 2500 == 0) stats->Interval(now, &s);
    }
    stats->Interval(now, &s);
    // Frees the points of the last sample, which would otherwise count as memory of the families.
    s = telemetry::Sample{};
    const size_t after = heap();
    state.counters["live_families"] = static_cast<double>(stats->families());
    // The costs shared by the families, such as the caches and the user and caller tables, are in
    // the difference too and are spread over them.
    state.counters["bytes_per_family"] =
        static_cast<double>(after - before) / static_cast<double>(stats->families());
    state.counters["total_MB"] = static_cast<double>(after - before) / 1e6;
  }
}
// One pass gives the memory figures. The reported time includes building the corpus and is not the
// result here.
BENCHMARK(BM_MemoryPerFamily)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nv::analytics::stats
