/*
 * Builds log lines and hands each one, complete, to a replaceable output. Log filters by level,
 * takes a reference to the current output, formats the line with the header that output wants and
 * calls Write once; WriteRaw does the same without the filter or the level and pid prefix. The
 * fatal functions write from inside nv::FatalExit, which then ends the process. Level and source
 * flag are atomics read without a lock, while the output pointer has its own mutex.
 */
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/exit.h"

namespace nv::log {
namespace {

// Holds 0 to 6 only: SOURCE is stored as DEBUG here plus g_source set to true.
std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source{false};
// Keeps two SetLevel calls from mixing their stores, which could pair the level of one with the
// source flag of the other. Readers do not take it.
std::mutex g_set_level_mu;

class StderrOutput : public Output {
 public:
  void Write(std::string_view line) override {
    // Held for the whole loop, so a line that needs several writes is not interleaved with another
    // from this output.
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(2, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Any error other than an interrupted call drops the rest of the line.
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  std::mutex mu_;
};

std::mutex g_output_mu;
std::shared_ptr<Output>& OutputSlot() {
  // Allocated once and not deleted, so code that logs while static objects are being destroyed
  // still finds an output.
  static auto* slot = new std::shared_ptr<Output>(std::make_shared<StderrOutput>());
  return *slot;
}

}  // namespace

const char* LevelName(int level) {
  // Indexed by level, so the order must match the Level enum.
  static const char* const kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return "UNKNOWN";
  return kNames[level];
}

void SetLevel(int level) {
  std::lock_guard<std::mutex> lock(g_set_level_mu);
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  g_source.store(level == kSource);
  g_level.store(level == kSource ? kDebug : level);
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool SourceHeader() { return g_source.load(std::memory_order_relaxed); }

void SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard<std::mutex> lock(g_output_mu);
  OutputSlot() = out ? std::move(out) : std::make_shared<StderrOutput>();
}

// Returns a shared reference, so an output replaced in the meantime stays alive until a Write in
// progress has finished.
std::shared_ptr<Output> CurrentOutput() {
  std::lock_guard<std::mutex> lock(g_output_mu);
  return OutputSlot();
}

namespace {

// Date and time header, then the source position when the level is SOURCE.
void AppendHeader(std::string& line, bool time_header, ::nv::SourceLocation where) {
  if (time_header) {
    // The precise real-time clock: time() reads a coarse clock that can still show the
    // previous second for some milliseconds after a second begins.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line.append(buf, n);
  }
  if (g_source.load(std::memory_order_relaxed)) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    line.append(file);
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
}

void EndLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace

std::string FormatLine(int level, std::string_view message, bool time_header,
                       ::nv::SourceLocation where) {
  std::string line;
  line.reserve(message.size() + 48);
  AppendHeader(line, time_header, where);
  line += '[';
  line += LevelName(level);
  line += "] ";
  // Depends on the configured level and not on that of the message: a warning carries the pid at
  // INFO but not at WARN.
  if (GetLevel() >= kInfo) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line.append(message);
  EndLine(line);
  return line;
}

void Log(int level, std::string_view message, ::nv::SourceLocation where) {
  if (GetLevel() < level) return;
  auto out = CurrentOutput();
  out->Write(FormatLine(level, message, out->WantsTimeHeader(), where));
}

void FatalMessage(std::string_view message, ::nv::SourceLocation where) {
  FatalStatus(1, message, where);
}

// The line passes through the filter in Log, so at DISABLED nothing is written but the process
// still exits.
void FatalStatus(int status, std::string_view message, ::nv::SourceLocation where) {
  ::nv::FatalExit(status, [&] { Log(kFatal, message, where); });
}

void WriteRaw(std::string_view message, ::nv::SourceLocation where) {
  auto out = CurrentOutput();
  std::string line;
  line.reserve(message.size() + 32);
  AppendHeader(line, out->WantsTimeHeader(), where);
  line.append(message);
  EndLine(line);
  out->Write(line);
}

}  // namespace nv::log
