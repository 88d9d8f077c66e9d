// Throughput of the aggregator wire formats and senders, in observations per second on one
// core: the binary encoder alone, the binary and text senders into a client that discards,
// and the binary datagram sender on a real loopback UDP socket.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telemetry/client.h"
#include "telemetry/sender.h"
#include "telemetry/test_doubles.h"
#include "telemetry/test_sockets.h"
#include "telemetry/wire_format.h"

namespace nv::telemetry {
namespace {

// A sample shaped like a server-metrics second: `n` points with names of about 40 bytes.
Sample MakeSample(int n) {
  Sample s{123456789, 1'700'000'000, {}};
  for (int i = 0; i < n; i++) {
    s.Add("host.status.vtgate.query_counts." + std::to_string(100000 + i), i * 1.25,
          i % 4 == 3 ? kTypeTime : kTypeTotal);
  }
  return s;
}

class DiscardClient : public Client {
 public:
  std::string Addr() const override { return "discard"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {data.size(), Error()};
  }
};

void BM_EncodeObservationsBinbuf(benchmark::State& state) {
  Sample s = MakeSample(static_cast<int>(state.range(0)));
  std::vector<Observation> obs;
  AppendObservations(s, obs);
  std::vector<uint8_t> buf(kBinaryStreamLimit);
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      auto enc = EncodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(enc.count);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeObservationsBinbuf)->Arg(200);

void BM_BinarySender(benchmark::State& state) {
  DiscardClient client;
  testing::LinesLog log;
  BinarySender sender("bench", client, "nv-vitess-metrics", log, Time(),
                      static_cast<size_t>(state.range(1)));
  Sample s = MakeSample(static_cast<int>(state.range(0)));
  sender.AddSentCount(s);
  for (auto _ : state) sender.Write(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.GetNumMetrics()));
}
BENCHMARK(BM_BinarySender)->Args({200, kBinaryStreamLimit})->Args({200, kBinaryPacketLimit});

void BM_TextSender(benchmark::State& state) {
  DiscardClient client;
  testing::LinesLog log;
  TextSender sender(client, "", log, Time());
  Sample s = MakeSample(static_cast<int>(state.range(0)));
  for (auto _ : state) sender.Send(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.GetNumMetrics()));
}
BENCHMARK(BM_TextSender)->Arg(200);

void BM_BinaryDatagramsOnLoopback(benchmark::State& state) {
  testing::UdpReceiver peer;  // never read: the kernel drops what overflows its buffer
  auto client = NewClient("udp", peer.Addr());
  testing::LinesLog log;
  BinarySender sender("bench", **client, "", log, Time(), kBinaryPacketLimit);
  Sample s = MakeSample(static_cast<int>(state.range(0)));
  for (auto _ : state) sender.Write(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.GetNumMetrics()));
}
BENCHMARK(BM_BinaryDatagramsOnLoopback)->Arg(200);

}  // namespace
}  // namespace nv::telemetry
