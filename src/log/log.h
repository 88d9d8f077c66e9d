// The process-wide logger: eight levels, one write per message under the output's lock,
// a date/time header and the "[LEVEL] pid[N] message" prefix. Output starts on standard
// error and is switched once at start-up to a rotating file (UseLogfile) or the local
// system log (UseSyslog). Thread-safe; the output is replaced only before other tasks run.
//
// Usage: log::Printf("connected to %s", addr); log::Warnln("retrying:", err);
// log::SetLevel(log::kSource) adds "file.cc:42: " of the calling line to every message.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "core/source_location.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/gofmt.h"

namespace nv::log {

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED", "FATAL", ... ; "UNKNOWN" outside 0..7.
const char* LevelName(int level);

// Clamps to 0..7; 7 is stored as DEBUG with the source-position header on, any other level
// switches that header off.
void SetLevel(int level);
// The stored level (0..6).
int GetLevel();
// Whether lines carry the caller's "file:line: " (level SOURCE).
bool SourceHeader();

// Where formatted lines go. Write receives one complete line (header included) and must
// write it with one write under its own lock.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether lines get the date and time header (the system log stamps its own).
  virtual bool WantsTimeHeader() const { return true; }
};

// Replaces the output (start-up only, before other tasks run). Null restores standard error.
void SetOutput(std::shared_ptr<Output> out);
std::shared_ptr<Output> CurrentOutput();

// A format string together with the position of the code that passed it.
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& s,  // NOLINT: implicit so that call sites pass plain strings
      ::nv::SourceLocation where = ::nv::SourceLocation::current())
      : text(s), where(where) {}
  std::string_view text;
  ::nv::SourceLocation where;
};

// The first operand of an ...ln call together with the position of the calling code.
struct Operand {
  template <class T>
  Operand(const T& v,  // NOLINT: implicit so that call sites pass plain values
          ::nv::SourceLocation where = ::nv::SourceLocation::current())
      : value(v), where(where) {}
  FmtArg value;
  ::nv::SourceLocation where;
};

// Writes one message at `level` if the configured level allows it.
void Log(int level, std::string_view message,
         ::nv::SourceLocation where = ::nv::SourceLocation::current());

// Formats a whole line (header, source position, prefix, newline) as it would be written.
std::string FormatLine(int level, std::string_view message, bool time_header,
                       ::nv::SourceLocation where);

// Fatal: writes at FATAL (unless DISABLED) and exits with status 1, through the one fatal
// exit (nv::FatalExit, whose watchdog ends the process should the write block).
[[noreturn]] void FatalMessage(std::string_view message,
                               ::nv::SourceLocation where = ::nv::SourceLocation::current());

// As FatalMessage, with the exit status given.
[[noreturn]] void FatalStatus(int status, std::string_view message,
                              ::nv::SourceLocation where = ::nv::SourceLocation::current());

namespace internal {
template <class... A>
std::string Line(const Operand& first, const A&... rest) {
  return SprintlnArgs(std::vector<FmtArg>{first.value, FmtArg(rest)...});
}
}  // namespace internal

// Format strings take printf-like verbs (see core/gofmt.h); ...ln functions join their
// operands with single spaces.
#define NV_LOG_DEFINE(Fn, Ln, level)                                                            \
  template <class... A>                                                                         \
  void Fn(Format format, const A&... args) {                                                    \
    if (GetLevel() >= (level)) Log((level), ::nv::Sprintf(format.text, args...), format.where); \
  }                                                                                             \
  template <class... A>                                                                         \
  void Ln(Operand first, const A&... rest) {                                                    \
    if (GetLevel() >= (level)) Log((level), internal::Line(first, rest...), first.where);       \
  }                                                                                             \
  inline void Ln(::nv::SourceLocation where = ::nv::SourceLocation::current()) {                \
    Log((level), "", where);                                                                    \
  }

NV_LOG_DEFINE(Debugf, Debugln, kDebug)
NV_LOG_DEFINE(Warnf, Warnln, kWarn)
NV_LOG_DEFINE(Printf, Println, kInfo)
#undef NV_LOG_DEFINE

template <class... A>
[[noreturn]] void Fatalf(Format format, const A&... args) {
  FatalMessage(::nv::Sprintf(format.text, args...), format.where);
}
template <class... A>
[[noreturn]] void Fatalln(Operand first, const A&... rest) {
  FatalMessage(internal::Line(first, rest...), first.where);
}
template <class... A>
[[noreturn]] void Fatal(Operand first, const A&... rest) {
  FatalMessage(SprintArgs(std::vector<FmtArg>{first.value, FmtArg(rest)...}), first.where);
}

// A stateless handle on the functions above, for components that take a logger.
class Logger {
 public:
  template <class... A>
  void Printf(Format format, const A&... args) const {
    ::nv::log::Printf(format, args...);
  }
  template <class... A>
  void Warnf(Format format, const A&... args) const {
    ::nv::log::Warnf(format, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(Operand first, const A&... rest) const {
    ::nv::log::Fatalln(first, rest...);
  }
};

// Writes header + message + newline to the current output, whatever the level.
void WriteRaw(std::string_view message,
              ::nv::SourceLocation where = ::nv::SourceLocation::current());

// The current output with its header flags but without level name or process id, written
// at every level (the aggregator senders log through it). Stateless.
class RawLogger {
 public:
  template <class... A>
  void Printf(Format format, const A&... args) const {
    WriteRaw(::nv::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Println(Operand first, const A&... rest) const {
    WriteRaw(internal::Line(first, rest...), first.where);
  }
  // Writes the line, then exits with status 1 (through the one fatal exit, nv::FatalExit).
  template <class... A>
  [[noreturn]] void Fatalln(Operand first, const A&... rest) const {
    ::nv::FatalExit(1, [&] { WriteRaw(internal::Line(first, rest...), first.where); });
  }
};

// Rotating log file settings. MaxSize <= 0 disables rotation; MaxBackups <= 0 keeps every
// backup; the capture flags make the process's standard error / output the log file.
struct Options {
  int64_t MaxSize = 0;
  int MaxBackups = 0;
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// Opens the rotating log file at `path` (see log/logfile.h) and makes it the output, keeping
// the header flags. On error the output is unchanged. `clock` stamps the rotated backups.
Error UseLogfile(const std::string& path, Options options, Clock& clock = RealClock());

// Connects to the local system log daemon at /dev/log (priority 6, the given tag) and makes
// it the output, without the date and time header. On error the output is unchanged.
Error UseSyslog(const std::string& tag);

}  // namespace nv::log
