// Cost of building request bodies: a batch of query samples to JSON, then to gzip.
#include <benchmark/benchmark.h>

#include "api/gzip.h"
#include "api/records.h"

namespace nv::api {
namespace {

// Builds n records that differ in query id and latency and share all other fields, so the cost per
// record stays nearly even.
std::vector<QuerySample> Batch(size_t n) {
  std::vector<QuerySample> v(n);
  for (size_t i = 0; i < n; i++) {
    auto& s = v[i];
    s.query = 0x86a4fd498c70095eull + i;
    s.database = "commerce";
    s.user = "app_user";
    s.origin = "10.1.2.3";
    s.host = 1234;
    s.ts = 1700000000;
    s.latency = 0.001234 * static_cast<double>(i + 1);
    s.text = "select id, name, price from product where id in (1, 2, 3) and name like '%<x>%'";
  }
  return v;
}

void BM_EncodeSamples(benchmark::State& state) {
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = ToJson(batch);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  // Each iteration encodes the same batch, so the last size stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSamples)->Arg(1)->Arg(100);

void BM_EncodeAndGzipSamples(benchmark::State& state) {
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Encoding is repeated inside the loop, so the time covers both steps; the 100-record run of
    // BM_EncodeSamples shows the encoding share.
    auto gz = Gzip(*ToJson(batch));
    benchmark::DoNotOptimize(gz);
  }
}
BENCHMARK(BM_EncodeAndGzipSamples)->Arg(100);

void BM_FormatFloat(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatJsonFloat(v));
    // Moves to another value each round, so that one number's digits do not decide the result.
    v += 1.37;
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
}  // namespace nv::api
