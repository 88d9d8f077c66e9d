/*
 * Takes profiles of the running process and uploads them in a loop. Profile parses the option
 * once, then each round hands the type and interval to TakeProfile, which picks the collector, and
 * passes the resulting text or bytes to the uploader. The collectors sleep for the interval on the
 * given clock themselves, so that sleep is also what paces the loop.
 */
#include "telemetry/prof/profile.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gperftools/profiler.h>

#ifdef NV_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

#include "core/gofmt.h"
#include "log/log.h"
#include "telemetry/prof/duration.h"
#include "telemetry/prof/stacks.h"

namespace nv::telemetry::prof {
namespace {

// A new type needs an entry here and a branch in TakeProfile; without the branch it would yield
// stack dumps.
constexpr std::string_view kTypes[] = {"cpu", "heap", "block", "mutex", "threadcreate", "tasks"};

// A private temporary directory, removed with its contents.
class ScratchDir {
 public:
  // If mkdtemp fails the path stays empty, which callers can test and which makes the destructor
  // skip the removal.
  ScratchDir() {
    char tmpl[] = "/tmp/nv-prof.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The profiler library reports its counters ("PROFILE: interrupts/...") on standard error
// when it stops. Once the log file has taken over standard error that line would land in the
// log without a header, so standard error points at /dev/null for the length of the call.
void ProfilerStopQuietly() {
  // Held across the whole swap: a second caller entering midway would save /dev/null as the
  // descriptor to restore.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Text buffered before the swap must go to the real standard error; the flush after ProfilerStop
  // sends the library's own text to /dev/null before the descriptor is restored.
  fflush(stderr);
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If a descriptor could not be had, the profiler is still stopped and its line simply stays
  // visible.
  bool swapped = saved >= 0 && null >= 0 && dup2(null, 2) == 2;
  ProfilerStop();
  fflush(stderr);
  if (swapped) dup2(saved, 2);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> CpuProfile(Duration interval, Clock& clock) {
  ScratchDir dir;
  if (dir.path().empty())
    return Errorf("prof: error starting CPU profile: %v", Error("no temporary directory"));
  std::string file = dir.path() + "/cpu.prof";
  if (!ProfilerStart(file.c_str())) {
    return Errorf("prof: error starting CPU profile: %v",
                  Error("cpu profiling already in use or cannot write its file"));
  }
  clock.SleepFor(interval);
  // Stopping writes the remaining samples to the file, so it must come before the read. The
  // returned string is built before ScratchDir's destructor deletes the file.
  ProfilerStopQuietly();
  return ReadFile(file);
}

std::string HeapProfile(Duration interval, Clock& clock) {
#ifdef NV_HAVE_TCMALLOC
  // The allocator records every allocation made while the profiler runs.
  ScratchDir dir;
  HeapProfilerStart((dir.path() + "/heap").c_str());
  clock.SleepFor(interval);
  // Fetched while the profiler is still running; the text is allocated with malloc and belongs to
  // the caller, hence the free.
  char* text = GetHeapProfile();
  std::string out = text ? text : "";
  free(text);
  HeapProfilerStop();
  return out;
#else
  // Without the profiling allocator: the allocator's own statistics of memory in use.
  clock.SleepFor(interval);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (!f) return "";
  malloc_info(0, f);
  // The stream sets buf and size reliably only once flushed or closed, so they are read after this
  // call.
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
#endif
}

// Subtracts two snapshots of voluntary context switches by thread id: 40 before and 55 after print
// 15. A thread that ended in between is not listed.
std::string BlockProfile(Duration interval, Clock& clock) {
  std::map<pid_t, long long> before;
  for (const ThreadInfo& t : ListThreads()) before[t.tid] = t.voluntary_switches;
  clock.SleepFor(interval);
  std::string out = Sprintf("block profile: times each thread blocked over %v\n", interval);
  for (const ThreadInfo& t : ListThreads()) {
    auto it = before.find(t.tid);
    // A thread absent from the first snapshot counts from zero.
    long long blocked = t.voluntary_switches - (it == before.end() ? 0 : it->second);
    out += Sprintf("%d %d %s\n", blocked, t.tid, t.name);
  }
  return out;
}

std::string MutexProfile(Duration interval, Clock& clock) {
  clock.SleepFor(interval);
  std::string out = "mutex profile: threads waiting on a lock or condition\n";
  for (const ThreadInfo& t : ListThreads()) {
    // Matches a substring, so a value such as "futex_wait_queue" qualifies.
    if (t.wchan.find("futex") == std::string::npos) continue;
    out += Sprintf("%d %s %s\n", t.tid, t.name, t.wchan);
  }
  return out;
}

std::string ThreadCreateProfile(Duration interval, Clock& clock) {
  clock.SleepFor(interval);
  std::vector<ThreadInfo> threads = ListThreads();
  std::string out = Sprintf("threadcreate profile: %d threads\n", threads.size());
  for (const ThreadInfo& t : threads) out += Sprintf("%d %s\n", t.tid, t.name);
  return out;
}

}  // namespace

Result<ProfileOption> ParseProfileOption(std::string_view option) {
  size_t slash = option.find('/');
  // Exactly one slash is accepted: "cpu/30s" splits into "cpu" and "30s", while "cpu" and
  // "cpu/30s/x" are refused.
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return Errorf("prof: option '%s' isn't type/duration", option);
  }
  auto interval = ParseDuration(option.substr(slash + 1));
  // The duration is checked before the type, so an option wrong in both reports the duration.
  if (!interval) return Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  std::string_view type = option.substr(0, slash);
  bool known = false;
  for (std::string_view t : kTypes) known = known || t == type;
  if (!known) return Errorf("prof: bad profile type in option '%s'", option);
  return ProfileOption{std::string(type), *interval};
}

Result<std::string> TakeProfile(const std::string& type, Duration interval, Clock& clock) {
  if (type == "cpu") return CpuProfile(interval, clock);
  if (type == "heap") return HeapProfile(interval, clock);
  if (type == "block") return BlockProfile(interval, clock);
  if (type == "mutex") return MutexProfile(interval, clock);
  if (type == "threadcreate") return ThreadCreateProfile(interval, clock);
  // Reached by "tasks", and by any type string without a branch above.
  clock.SleepFor(interval);
  return DumpAllStacks();
}

Error Profile(ProfileUploader& client, uint64_t host, std::string_view name,
              std::string_view option, Clock& clock, int rounds) {
  auto opt = ParseProfileOption(option);
  if (!opt) return opt.error();
  if (opt->type == "tasks") PrepareStackDumps();
  log::Printf("will send %s profile every %v", opt->type, opt->interval);
  for (int round = 0; rounds <= 0 || round < rounds; round++) {
    auto data = TakeProfile(opt->type, opt->interval, clock);
    // A profile that cannot be taken ends the loop, whereas a failed upload below is only logged:
    // that profile is dropped and the next round takes a new one.
    if (!data) return data.error();
    Error err = client.SendProfile(host, name, opt->type, *data);
    if (!err.ok()) {
      log::Warnln("error sending", opt->type, "profile:", err);
    } else {
      log::Println("sent", opt->type, "profile");
    }
  }
  return Error();
}

}  // namespace nv::telemetry::prof
