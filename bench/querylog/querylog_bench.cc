// The query-log path from stream bytes to the analytics: realistic vtgate and vttablet lines
// built from the shared SQL corpus (folder ../shared/bench beside the checkout, or
// NV_BENCH_CORPUS), read by the real reader from an in-memory stream, cut into batches, decoded,
// digested and fed with the per-second clock to a consumer: either a trivial one or the real
// family statistics and sample capture. Reports lines per CPU second (process CPU time, both
// threads counted) and the resident memory with 20,000 live families.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "analytics/samples/sample_capture.h"
#include "analytics/stats/family_stats.h"
#include "core/testing/memory.h"
#include "digest/escaped_line.h"
#include "vitess/querylog/pipeline.h"
#include "vitess/querylog/reader.h"

namespace nv::vitess::querylog {
namespace {

using namespace std::chrono_literals;

std::string CorpusDir() {
  const char* dir = std::getenv("NV_BENCH_CORPUS");
  return dir ? dir : NV_QUERYLOG_CORPUS_DIR;
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> c;
    std::ifstream in(CorpusDir() + "/corpus.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      digest::UnescapeLine(&line);
      c.push_back(line);
    }
    return c;
  }();
  return corpus;
}

bool NeedCorpus(benchmark::State& state) {
  if (!Corpus().empty()) return true;
  const std::string msg = "SQL corpus not found: " + CorpusDir() +
                          "/corpus.txt (the shared bench folder beside the checkout, or set "
                          "NV_BENCH_CORPUS)";
  std::fprintf(stderr, "%s\n", msg.c_str());
  state.SkipWithError(msg.c_str());
  return false;
}

// The statement as the server logs it: literal numbers become :vtgN placeholders with their
// bind variables, and the text is quoted with escapes.
struct Logged {
  std::string statement;  // quoted
  std::string bind;       // map[...]
};

Logged ToLogged(const std::string& sql, int family_variant) {
  std::string s = sql;
  if (family_variant >= 0) {
    // A trailing name distinct per variant gives a distinct family (letters: the digest
    // replaces digits inside names).
    std::string tag = " fam";
    for (int v = family_variant;; v /= 26) {
      tag += static_cast<char>('a' + v % 26);
      if (v < 26) break;
    }
    s += tag;
  }
  std::string text, bind = "map[";
  int n = 0;
  bool in_quote = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\'') in_quote = !in_quote;
    bool starts_number =
        !in_quote && c >= '0' && c <= '9' && i > 0 && std::strchr(" =(,<>", s[i - 1]) != nullptr;
    if (starts_number && n < 200) {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
      if (j == s.size() || std::strchr(" ,);", s[j]) != nullptr) {
        n++;
        text += ":vtg" + std::to_string(n);
        if (n > 1) bind += "  ";
        bind += "vtg" + std::to_string(n) + ": type:INT64 value:" + s.substr(i, j - i);
        i = j - 1;
        continue;
      }
    }
    text += c;
  }
  bind += " ]";
  Logged out{"\"", bind};
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.statement += '\\';
      out.statement += static_cast<char>(c);
    } else if (c == '\n') {
      out.statement += "\\n";
    } else if (c == '\t') {
      out.statement += "\\t";
    } else if (c == '\r') {
      out.statement += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.statement += buf;
    } else {
      out.statement += static_cast<char>(c);
    }
  }
  out.statement += '"';
  return out;
}

// One line without its end time: the text before it and after it.
struct LineTemplate {
  std::string before, after;
};

// Lines of both server kinds in the real tab layout; every tenth line is a transaction action.
std::vector<LineTemplate> Templates(bool tablet, int variants) {
  std::vector<LineTemplate> out;
  const auto& corpus = Corpus();
  // With variants, the corpus twice over (the second time with other variants).
  const size_t copies = variants > 0 ? 2 : 1;
  for (size_t k = 0; k < copies * corpus.size(); k++) {
    const size_t i = k % corpus.size();
    if (corpus[i].size() > 8192) continue;  // keep the stream's lines of ordinary size
    Logged l = ToLogged(corpus[i], variants > 0 ? static_cast<int>(k % variants) : -1);
    LineTemplate t;
    if (i % 10 == 9) {
      t.before = (i % 20 == 9 ? "Begin\t" : "Commit\t") + std::string("10.0.0.5:51234\tapp\t");
      t.after = "\n";
    } else if (!tablet) {
      t.before = "Execute\t10.0.0." + std::to_string(i % 7) + ":5" + std::to_string(1000 + i % 50) +
                 "\tappuser\t'imm'\t'eff'\t2024-03-05 07:08:09.000100\t";
      t.after = "\t0.001234\t0.000100\t0.000900\t0.000000\t1\t" + l.statement + "\t" + l.bind +
                "\t1\t" + std::to_string(i % 13) + "\t" +
                (i % 97 == 0 ? "\"syntax error\"" : "\"\"") + "\t\n";
    } else {
      t.before = std::string(i % 3 == 0 ? "StreamExecute" : "Execute") +
                 "\t127.0.0.1:" + std::to_string(40000 + i % 50) +
                 ":/vt_ks\timm\teff\t'appuser'\t" + "2024-03-05 07:08:09.000100\t";
      t.after = "\t0.00" + std::to_string(1 + i % 9) + "234\tPASS_SELECT\t" + l.statement + "\t" +
                l.bind + "\t1\t" + l.statement + "\tmysql\t0.000100\t0.000200\t" +
                std::to_string(i % 13) + "\t0\t" + (i % 97 == 0 ? "\"unsupported\"" : "\"\"") +
                "\t\n";
    }
    out.push_back(std::move(t));
  }
  return out;
}

// An endless query log in memory: the lines over and over with end times that advance by
// `step` per line, handed out in chunks like a network stream.
class MemoryStream : public LineReader {
 public:
  MemoryStream(const std::vector<LineTemplate>& lines, int64_t total, Duration step, Time start)
      : lines_(lines), total_(total), step_(step), t_(start) {}
  Result<std::string> ReadLine() override { return Error("unused"); }
  Error ReadChunk(std::string& out, size_t max) override {
    out.clear();
    if (done_ >= total_) return Error("EOF");
    while (done_ < total_ && out.size() + 4096 < max) {
      const LineTemplate& l = lines_[static_cast<size_t>(done_) % lines_.size()];
      out += l.before;
      AppendTime(out);
      out += l.after;
      t_ += step_;
      done_++;
    }
    return Error();
  }

 private:
  void AppendTime(std::string& out) {
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(t_.time_since_epoch()).count();
    const int64_t hour = us / 3'600'000'000;
    if (hour != hour_) {
      hour_ = hour;
      std::time_t secs = static_cast<std::time_t>(hour * 3600);
      std::tm tm{};
      localtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:", &tm);
      hour_text_ = buf;
    }
    const int64_t in_hour = us % 3'600'000'000;
    // mm:ss.uuuuuu by hand: the stream stand-in should cost little next to the reader.
    char buf[16];
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, static_cast<int>(in_hour / 60'000'000));
    buf[2] = ':';
    two(buf + 3, static_cast<int>(in_hour / 1'000'000 % 60));
    buf[5] = '.';
    int frac = static_cast<int>(in_hour % 1'000'000);
    for (int k = 11; k >= 6; k--, frac /= 10) buf[k] = static_cast<char>('0' + frac % 10);
    out += hour_text_;
    out.append(buf, 12);
  }

  const std::vector<LineTemplate>& lines_;
  const int64_t total_;
  const Duration step_;
  Time t_;
  int64_t done_ = 0;
  int64_t hour_ = -1;
  std::string hour_text_;
};

class MemoryDB : public VitessDB {
 public:
  MemoryDB(const std::vector<LineTemplate>& lines, int64_t total, Duration step, Time start)
      : lines_(lines), total_(total), step_(step), start_(start) {}
  void Close() override {}
  Error JsonRequest(const std::string&, nlohmann::json*) override { return Error("unused"); }
  void SetTimeout(std::chrono::nanoseconds) override {}
  Result<Stream> StreamRequest(const std::string&) override {
    Stream s;
    s.reader = std::make_unique<MemoryStream>(lines_, total_, step_, start_);
    s.cancel = [] {};
    return s;
  }
  std::string String() const override { return "memory"; }
  Result<std::string> StringRequest(const std::string&) override { return Error("unused"); }

 private:
  const std::vector<LineTemplate>& lines_;
  const int64_t total_;
  const Duration step_;
  const Time start_;
};

struct NoReport : SamplerReport {
  void Ok() override {}
  void TsDecreased(const Error&) override {}
};

struct CountingConsumer : EventConsumer {
  void Add(const analytics::QueryEvent& e, Time) override { sum += e.QueryID() & 1; }
  void Interval(Time) override { intervals++; }
  void Minute(Time) override {}
  void EndOfBatch() override {}
  uint64_t sum = 0, intervals = 0;
};

// The real engines behind the consumer, as the agent wires them.
struct NullTags : analytics::QueryTagSink {
  void Offer(uint64_t, std::string_view, std::string_view) override {}
};
struct KnownDigests : analytics::DigestSink {
  analytics::QueueStatus QueueQueryDigest(uint64_t, std::string_view) override {
    return analytics::QueueStatus::kIgnored;
  }
};

class EngineConsumer : public EventConsumer {
 public:
  explicit EngineConsumer(Time start)
      : stats_(StatsOptions(), &tags_, {}, nullptr, start),
        capture_(CaptureOptions(), &digests_, &samples_) {}
  void Add(const analytics::QueryEvent& e, Time now) override {
    stats_.Add(e, now);
    capture_.Handle(e, now);
  }
  void Interval(Time t) override {
    if (stats_.Interval(t, &sample_)) intervals++;
  }
  void Minute(Time now) override { stats_.MinuteCleanup(now); }
  void EndOfBatch() override {
    while (samples_.TryRecv()) sampled++;
  }
  size_t families() const { return stats_.families(); }
  uint64_t intervals = 0, sampled = 0;

 private:
  static analytics::stats::Options StatsOptions() {
    analytics::stats::Options o;
    o.host_id = 1;
    return o;
  }
  static analytics::samples::Options CaptureOptions() {
    analytics::samples::Options o;
    o.host_id = 1;
    return o;
  }
  NullTags tags_;
  KnownDigests digests_;
  analytics::QuerySampleQueue samples_{analytics::kQuerySampleQueueCapacity};
  analytics::stats::FamilyStatistics stats_;
  analytics::samples::SampleCapture capture_;
  telemetry::Sample sample_;
};

// Moves a fake clock with the event time, so the minute timer fires as it would.
class ClockedConsumer : public EventConsumer {
 public:
  ClockedConsumer(EventConsumer& inner, FakeClock& clock) : inner_(inner), clock_(clock) {}
  void Add(const analytics::QueryEvent& e, Time now) override {
    last_ = e.Timestamp();
    inner_.Add(e, now);
  }
  void Interval(Time t) override { inner_.Interval(t); }
  void Minute(Time now) override {
    inner_.Minute(now);
    minutes++;
  }
  void EndOfBatch() override {
    inner_.EndOfBatch();
    if (last_ > clock_.Now()) clock_.Set(last_);
  }
  int minutes = 0;

 private:
  EventConsumer& inner_;
  FakeClock& clock_;
  Time last_{};
};

const Time kStart = Time(std::chrono::seconds(1'709'622'000));

// Distinct families among the templates' executed statements.
size_t DistinctFamilies(const std::vector<LineTemplate>& templates, bool tablet) {
  LineDecoder d(tablet);
  std::vector<uint64_t> ids;
  for (const auto& t : templates) {
    if (const QuerylogEvent* e = d.Decode(t.before + "2024-03-05 07:08:09" + t.after))
      ids.push_back(e->QueryID());
  }
  std::sort(ids.begin(), ids.end());
  return static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// Reader thread and pipeline thread over `lines` lines; returns when the stream ended.
void RunOnce(MemoryDB& db, EventConsumer& consumer, Clock& clock, bool tablet) {
  LineBatchQueue queue;
  std::thread reader([&] {
    IgnoreError(FetchQuerylogLines(db, queue), "the in-memory stream simply ends");
    queue.Close();
  });
  NoReport report;
  ParseQuerylogLines(tablet, queue, consumer, report, clock);
  reader.join();
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// End to end with a trivial consumer: reader, batches, decoding, digest, family id, clock.
void BM_StreamToConsumer(benchmark::State& state) {
  if (!NeedCorpus(state)) return;
  const bool tablet = state.range(0) != 0;
  const auto templates = Templates(tablet, 0);
  constexpr int64_t kLines = 200'000;
  MemoryDB db(templates, kLines, 2us, kStart);
  CountingConsumer consumer;
  FakeClock clock(kStart);
  for (auto _ : state) RunOnce(db, consumer, clock, tablet);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel(tablet ? "vttablet, trivial consumer" : "vtgate, trivial consumer");
}
BENCHMARK(BM_StreamToConsumer)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// End to end with the real family statistics and sample capture behind the consumer.
void BM_StreamToEngines(benchmark::State& state) {
  if (!NeedCorpus(state)) return;
  const bool tablet = state.range(0) != 0;
  const int variants = static_cast<int>(state.range(1));
  const auto templates = Templates(tablet, variants);
  constexpr int64_t kLines = 200'000;
  MemoryDB db(templates, kLines, 2us, kStart);
  FakeClock clock(kStart);
  EngineConsumer engines(kStart);
  ClockedConsumer consumer(engines, clock);
  for (auto _ : state) RunOnce(db, consumer, clock, tablet);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["families"] = static_cast<double>(engines.families());
  state.SetLabel(std::string(tablet ? "vttablet" : "vtgate") + ", real engines");
}
BENCHMARK(BM_StreamToEngines)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1500})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The per-line path alone on one thread (no reader, no queue): pre-cut batches through the
// decoder, digester and clock to a trivial consumer.
void BM_DecodeLines(benchmark::State& state) {
  if (!NeedCorpus(state)) return;
  const bool tablet = state.range(0) != 0;
  const auto templates = Templates(tablet, 0);
  MemoryStream stream(templates, 100'000, 2us, kStart);
  std::vector<std::string> chunks;
  std::string chunk;
  while (stream.ReadChunk(chunk, kReadBytes).ok()) chunks.push_back(chunk);
  int64_t lines = 0;
  for (const auto& c : chunks) lines += std::count(c.begin(), c.end(), '\n');
  std::vector<LineBatch> batches(chunks.size());
  for (size_t i = 0; i < chunks.size(); i++) batches[i].data = chunks[i];
  CountingConsumer consumer;
  NoReport report;
  LinePipeline pipeline(tablet, consumer, report);
  // One pass to let the reused buffers grow, then count.
  for (const auto& b : batches)
    b.ForEachLine([&](std::string_view l) { pipeline.Line(l, kStart); });
  const uint64_t before = ::nv::test_memory::Allocations();
  for (auto _ : state) {
    for (const auto& b : batches)
      b.ForEachLine([&](std::string_view l) { pipeline.Line(l, kStart); });
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["allocs_per_line"] =
      static_cast<double>(::nv::test_memory::Allocations() - before) /
      static_cast<double>(state.iterations() * lines);
}
BENCHMARK(BM_DecodeLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Resident memory with about 20,000 live families over ten minutes of event time (2,000 lines
// per second of event time, so every family is seen every minute and the minute clean-up
// runs): the resident size after the first minute and at the end.
void BM_MemoryWithLiveFamilies(benchmark::State& state) {
  if (!NeedCorpus(state)) return;
  const auto templates = Templates(true, 1500);
  const double distinct = static_cast<double>(DistinctFamilies(templates, true));
  const int64_t kLines = 2'000 * 600;
  for (auto _ : state) {
    const long base = RssKiB();
    const size_t heap_base = mallinfo2().uordblks;
    FakeClock clock(kStart);
    EngineConsumer engines(kStart);
    ClockedConsumer consumer(engines, clock);
    MemoryDB first(templates, 2'000 * 60, 500us, kStart);
    RunOnce(first, consumer, clock, true);
    const long after_minute = RssKiB();
    const size_t heap_minute = mallinfo2().uordblks;
    const double families_first = static_cast<double>(engines.families());
    MemoryDB rest(templates, kLines, 500us, kStart + 60s);
    RunOnce(rest, consumer, clock, true);
    const long end = RssKiB();
    const size_t heap_end = mallinfo2().uordblks;
    state.counters["families_per_minute"] = distinct;
    state.counters["families_after_1min"] = families_first;
    state.counters["families_end"] = static_cast<double>(engines.families());
    state.counters["minutes"] = consumer.minutes;
    state.counters["rss_total_MiB"] = static_cast<double>(end) / 1024;
    // Heap in use by the pipeline and the engines (the bench's own templates excluded).
    state.counters["heap_1min_MiB"] = static_cast<double>(heap_minute - heap_base) / (1024 * 1024);
    state.counters["heap_end_MiB"] = static_cast<double>(heap_end - heap_base) / (1024 * 1024);
    state.counters["rss_growth_1min_MiB"] = static_cast<double>(after_minute - base) / 1024;
    state.counters["rss_growth_end_MiB"] = static_cast<double>(end - base) / 1024;
  }
  state.SetItemsProcessed(state.iterations() * (kLines + 2'000 * 60));
}
BENCHMARK(BM_MemoryWithLiveFamilies)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nv::vitess::querylog
