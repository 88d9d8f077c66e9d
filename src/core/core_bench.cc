// Costs of the core primitives that sit on hot paths: queue hand-over, Select, message
// formatting and MD5 identifiers.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "core/chan.h"
#include "core/gofmt.h"
#include "core/md5.h"
#include "core/select.h"

namespace nv {
namespace {

void BM_ChanOfferTryRecv(benchmark::State& state) {
  Chan<int> ch(1024);
  for (auto _ : state) {
    ch.Offer(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanOfferTryRecv);

// One item to another thread and back: two hand-overs per iteration.
void BM_ChanPingPong(benchmark::State& state) {
  auto ping = MakeChan<int>(state.range(0));
  auto pong = MakeChan<int>(state.range(0));
  std::thread echo([&] {
    while (auto v = ping->Recv()) pong->Send(*v);
  });
  for (auto _ : state) {
    ping->Send(1);
    benchmark::DoNotOptimize(pong->Recv());
  }
  ping->Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// Streaming through a buffered queue to a receiver on another thread.
void BM_ChanStream(benchmark::State& state) {
  auto ch = MakeChan<int>(400);
  std::thread sink([&] {
    while (ch->Recv()) {
    }
  });
  for (auto _ : state) ch->Send(1);
  ch->Close();
  sink.join();
}
BENCHMARK(BM_ChanStream)->UseRealTime();

void BM_SelectReady(benchmark::State& state) {
  auto ticks = MakeChan<Time>(1);
  auto items = MakeChan<std::string>(16);
  std::optional<Time> tick;
  std::optional<std::string> item;
  for (auto _ : state) {
    items->Offer("x");
    benchmark::DoNotOptimize(Select(OnRecv(ticks, tick), OnRecv(items, item)));
  }
}
BENCHMARK(BM_SelectReady);

void BM_SprintfLogLine(benchmark::State& state) {
  std::string db = "commerce";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sprintf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d",
                uint64_t{0x86a4fd498c70095e}, "Execute", db, 120, false, true, 3));
  }
}
BENCHMARK(BM_SprintfLogLine);

void BM_Md5Uint64(benchmark::State& state) {
  std::string text(120, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(Md5Uint64BigEndian(text));
}
BENCHMARK(BM_Md5Uint64);

}  // namespace
}  // namespace nv
