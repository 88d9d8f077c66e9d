// Cost of one log line: formatting alone, and formatting plus the rotating file's checks
// (a stat of the path before every write) and the write itself.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "log/logfile.h"

namespace {

class NullOutput : public nv::log::Output {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_FormatLine(benchmark::State& state) {
  nv::log::SetOutput(std::make_shared<NullOutput>());
  for (auto _ : state) nv::log::Printf("sent %d samples to %s in %v", 42, "aggregator", 1.5);
  nv::log::SetOutput(nullptr);
}
BENCHMARK(BM_FormatLine);

void BM_LogfileLine(benchmark::State& state) {
  char tmpl[] = "/tmp/nv-logbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string dir = tmpl;
  // Rotation every ~10 MB keeps the directory small over long runs.
  auto w =
      nv::log::LogfileWriter::Open(dir + "/bench.log", {.MaxSize = 10'000'000, .MaxBackups = 2});
  if (!w) {
    state.SkipWithError("open");
    return;
  }
  nv::log::SetOutput(*w);
  for (auto _ : state) nv::log::Printf("sent %d samples to %s in %v", 42, "aggregator", 1.5);
  nv::log::SetOutput(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogfileLine);

}  // namespace
