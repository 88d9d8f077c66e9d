// Decoding speed of the sniffer's sample stream: records of the size a sniffer sends (every
// scalar field, a statement text, two rules, a map entry), decoded from memory.
#include <benchmark/benchmark.h>

#include "vitess/sniffer/gob_decoder.h"
#include "vitess/sniffer/gob_testing.h"

namespace nv::vitess::sniffer {
namespace {

using namespace gob_testing;

// Type 66, a list, names 67 before that is defined, which the decoder allows because ids are
// resolved when a record is planned. The definition of map 68 is spelled out by hand. Type
// definitions appear once, ahead of the records.
std::string Stream(int records) {
  std::string s = SliceDef(66, 67) +
                  StructDef(67, "RuleResult", {{"ID", kString}, {"Message", kString}}) +
                  Msg(I(-68) + U(4) + U(1) + U(1) + S("m") + U(1) + I(68) + U(0) + U(1) +
                      I(kString) + U(1) + I(kBytes) + U(0) + U(0)) +
                  StructDef(65, "QuerySample",
                            {{"Query", kUint},
                             {"Database", kString},
                             {"User", kString},
                             {"Origin", kString},
                             {"Host", kUint},
                             {"Ts", kInt},
                             {"Latency", kFloat},
                             {"Text", kBytes},
                             {"Truncated", kBool},
                             {"FailedRules", 66},
                             {"ConnectionId", kString},
                             {"Internal", 68}});
  const std::string text =
      "SELECT c.id, c.name, o.total FROM customers c JOIN orders o ON o.customer_id = c.id "
      "WHERE c.region = 'emea' AND o.created_at > '2026-01-01' ORDER BY o.total DESC LIMIT 50";
  for (int i = 0; i < records; i++) {
    // The fields follow in definition order with none left out, so each field delta is 1. The
    // latency 0xe03f is 0.5 with its bytes reversed. The first rule has both fields and the second
    // only its ID.
    s += Msg(I(65) + U(1) + U(0x1234567890abcdefull + i) + U(1) + S("shop") + U(1) + S("app") +
             U(1) + S("10.0.0.7:5123") + U(1) + U(1234) + U(1) + I(1700000000 + i) + U(1) +
             U(0xe03f) + U(1) + S(text) + U(1) + U(1) + U(1) + U(2) + U(1) + S("r1") + U(1) +
             S("too slow") + U(0) + U(1) + S("r2") + U(0) + U(1) + S("conn-17") + U(1) + U(1) +
             S("k") + S("v") + U(0));
  }
  return s;
}

void BM_DecodeSamples(benchmark::State& state) {
  // Built once, outside the timed loop.
  const std::string stream = Stream(10000);
  int64_t records = 0;
  for (auto _ : state) {
    // A decoder refuses a type it already knows, so each pass over the stream needs a new one. The
    // definitions and the plan are therefore part of the measured time, spread over 10000 records.
    MemorySource src(stream, 64 << 10);
    SampleDecoder dec(src);
    api::QuerySample s;
    while (dec.Next(s).ok()) records++;
    benchmark::DoNotOptimize(s);
  }
  // The counter runs across iterations, so it is already the total.
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeSamples);

}  // namespace
}  // namespace nv::vitess::sniffer
