// Digester benchmarks over the shared SQL corpus (directory from NV_BENCH_CORPUS, default
// /work/shared/bench): digest alone, digest plus family id, allocations per statement, and
// single huge statements at growing sizes with the length limit off, to show linear time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "core/testing/memory.h"
#include "digest/digester.h"
#include "digest/escaped_line.h"
#include "digest/query_id.h"
#include "digest/settings.h"

namespace nv::digest {
namespace {

// Times the digester on statements read from a file and on generated ones of a chosen shape and
// size. The corpus benchmarks share one cached, read-only list, loaded and checked for content
// before their loops start, and each reuses a single Digester for all statements. The last
// benchmark needs no file: it builds its text before its loop.
struct Corpus {
  std::vector<std::string> statements;
  size_t bytes = 0;
};

const Corpus& LoadCorpus() {
  // Built on the first call and kept for the whole process, so the file is read once. A file that
  // can't be opened gives an empty list, which NeedCorpus turns into a skipped benchmark.
  static const Corpus corpus = [] {
    Corpus c;
    const char* dir = std::getenv("NV_BENCH_CORPUS");
    std::ifstream in(std::string(dir ? dir : "/work/shared/bench") + "/corpus.txt",
                     std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      UnescapeLine(&line);
      // Counted after unescaping, so the byte rate refers to the text being digested, not to the
      // file's size.
      c.bytes += line.size();
      c.statements.push_back(line);
    }
    return c;
  }();
  return corpus;
}

bool NeedCorpus(benchmark::State& state, const Corpus& c) {
  if (!c.statements.empty()) return true;
  // SkipWithError doesn't leave the benchmark function, so callers must return when this gives
  // false.
  state.SkipWithError("corpus.txt not found (set NV_BENCH_CORPUS)");
  return false;
}

void BM_CorpusDigest(benchmark::State& state) {
  const Corpus& c = LoadCorpus();
  if (!NeedCorpus(state, c)) return;
  ResetSettings();
  Digester digester;
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      DigestView v = digester.Digest(s);
      benchmark::DoNotOptimize(v.digest.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * c.statements.size());
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_CorpusDigest)->Unit(benchmark::kMillisecond);

void BM_CorpusDigestAndId(benchmark::State& state) {
  const Corpus& c = LoadCorpus();
  if (!NeedCorpus(state, c)) return;
  ResetSettings();
  Digester digester;
  // Summing lets every id feed one value, so a single DoNotOptimize after the loop keeps the work
  // alive.
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      sum += QueryId(digester.Digest(s).digest);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * c.statements.size());
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_CorpusDigestAndId)->Unit(benchmark::kMillisecond);

// Allocations per statement once the scratch buffers have grown, split by whether the
// statement carried comment tags.
void BM_CorpusAllocations(benchmark::State& state) {
  const Corpus& c = LoadCorpus();
  if (!NeedCorpus(state, c)) return;
  ResetSettings();
  Digester digester;
  for (const std::string& s : c.statements) digester.Digest(s);  // warm-up
  uint64_t tagged = 0, untagged = 0, tagged_allocs = 0, untagged_allocs = 0;
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      uint64_t before = ::nv::test_memory::Allocations();
      uint64_t id = QueryId(digester.Digest(s).digest);
      benchmark::DoNotOptimize(id);
      uint64_t allocs = ::nv::test_memory::Allocations() - before;
      // This second Digest call just looks for tags; the count was taken before it, so its
      // allocations stay out of the figures.
      if (digester.Digest(s).tags.empty()) {
        untagged++;
        untagged_allocs += allocs;
      } else {
        tagged++;
        tagged_allocs += allocs;
      }
    }
  }
  state.counters["allocs_per_untagged_stmt"] =
      untagged ? static_cast<double>(untagged_allocs) / untagged : 0;
  state.counters["allocs_per_tagged_stmt"] =
      tagged ? static_cast<double>(tagged_allocs) / tagged : 0;
  state.counters["untagged_stmts"] = static_cast<double>(untagged);
}
// One pass keeps untagged_stmts equal to the number of such statements in the corpus, not a
// multiple of it.
BENCHMARK(BM_CorpusAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// One statement of about `size` bytes built from a repeated piece.
std::string Huge(int shape, size_t size) {
  std::string head, piece, tail;
  switch (shape) {
    case 0:  // long IN list
      head = "select a from t where id in (";
      piece = "12345, 'abc', x1, ";
      tail = "0)";
      break;
    case 1:  // bulk insert rows
      head = "insert into t (a, b, c) values ";
      piece = "(1, 'two', 3.5e2), ";
      tail = "(0, '', 0)";
      break;
    case 2:  // words, names and operators
      head = "select ";
      piece = "`Col_ab12`.x1 + Name_deadbeef9 * -7, ";
      tail = "1 from t";
      break;
    case 3:  // nested groups
      head = "select ";
      piece = "f((a), (1), ";
      tail = "1";
      break;
    case 4:  // statements separated by ";"
      head = "";
      piece = "select a from t where b = 1; ";
      tail = "select 1";
      break;
    case 5:  // subqueries, deeply nested
      head = "select a from t where x = ";
      piece = "(select b from u where y = ";
      tail = "1";
      break;
    default:  // comments with tags
      head = "select 1 ";
      piece = "/* app=x uuid=1 */ ";
      tail = "";
      break;
  }
  std::string s = head;
  while (s.size() + piece.size() + tail.size() < size) s += piece;
  s += tail;
  // Each piece leaves one bracket open, and the one-character tail vanishes in the integer
  // division. Shape 3 at 65,536 bytes: 5,460 pieces of 12 bytes plus the tail make 65,521, and
  // 65,521 / 12 gives 5,460 brackets. They come on top of the size limit, for 70,988 bytes in all.
  if (shape == 3 || shape == 5) s.append((s.size() - head.size()) / piece.size(), ')');
  return s;
}

void BM_HugeStatement(benchmark::State& state) {
  ResetSettings();
  const std::string text =
      Huge(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  Digester digester;
  for (auto _ : state) {
    DigestView v = digester.DigestWithFlags(text, kFlagMySQL | kFlagNoLengthLimit);
    benchmark::DoNotOptimize(v.digest.data());
  }
  // Uses the real length, which differs from the requested size.
  state.SetBytesProcessed(state.iterations() * text.size());
}
// Each size is four times the one before, so with linear work the time also grows about fourfold
// and the byte rate stays level.
BENCHMARK(BM_HugeStatement)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {64 << 10, 256 << 10, 1 << 20, 4 << 20}})
    ->ArgNames({"shape", "bytes"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nv::digest
