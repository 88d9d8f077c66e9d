// Cost of reading socket tables: a busy host's table (many established connections, a few
// listeners) read through the 256 KiB buffer, and the address decoder alone.
#include <benchmark/benchmark.h>

#include "procinspect/socket_table.h"
#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

// Row i is listening when i is a multiple of 1000, so a table of 100000 rows holds 100 listeners
// and one of 1000 rows just one. The remote port stays four digits wide, from 4000 to 4998, and
// the inodes are distinct.
std::string Table(int rows) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (int i = 0; i < rows; i++) {
    t += "   " + std::to_string(i) + ": 0100007F:0CEA 0500000A:" + std::to_string(4000 + i % 999) +
         (i % 1000 == 0 ? " 0A" : " 01") +
         " 00000000:00000000 00:00000000 00000000   999        0 " + std::to_string(100000 + i) +
         " 1 0000000000000000 20 4 30 10 -1\n";
  }
  return t;
}

void BM_ReadSocketTable(benchmark::State& state) {
  testing::ProcTree tree;
  tree.File("tcp", Table(static_cast<int>(state.range(0))));
  // Declared outside the loop so that the row count of the last read can be reported as a counter
  // afterwards.
  size_t rows = 0;
  for (auto _ : state) {
    rows = ReadSocketTable(tree.root() + "/tcp").size();
    benchmark::DoNotOptimize(rows);
  }
  // Counts table rows, not reads, so the throughput is comparable between the two sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadSocketTable)->Arg(1000)->Arg(100000);

void BM_ParseTcpAddress(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseTcpAddress("0100007F:1F90"));
    benchmark::DoNotOptimize(ParseTcpAddress("B80D0120000000000000000001000000:0050"));
  }
  // Two, because each iteration decodes one IPv4 and one IPv6 address.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ParseTcpAddress);

}  // namespace
}  // namespace nv::procinspect
