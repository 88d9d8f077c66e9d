// The process-wide logger: eight levels, one write per message under the output's lock,
// a date/time header and the "[LEVEL] pid[N] message" prefix. Output starts on standard
// error and is switched once at start-up. Thread-safe.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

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

// Clamps to 0..7; 7 is stored as DEBUG with the source-position header on.
void SetLevel(int level);
// The stored level (0..6).
int GetLevel();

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

// Writes one message at `level` if the configured level allows it.
void Log(int level, std::string_view message,
         std::source_location where = std::source_location::current());

// Formats a whole line (header, source position, prefix, newline) as it would be written.
std::string FormatLine(int level, std::string_view message, bool time_header,
                       std::source_location where);

// Fatal: writes at FATAL (unless DISABLED) and exits with status 1.
[[noreturn]] void FatalMessage(std::string_view message,
                               std::source_location where = std::source_location::current());

// Format strings take printf-like verbs (see core/gofmt.h).
#define NV_LOG_DEFINE_F(Name, level)                                   \
  template <class... A>                                                \
  void Name(std::string_view format, const A&... args) {               \
    if (GetLevel() >= (level)) Log((level), ::nv::Sprintf(format, args...)); \
  }
#define NV_LOG_DEFINE_LN(Name, level)                                  \
  template <class... A>                                                \
  void Name(const A&... args) {                                        \
    if (GetLevel() >= (level)) Log((level), ::nv::Sprintln(args...));  \
  }

NV_LOG_DEFINE_F(Debugf, kDebug)
NV_LOG_DEFINE_F(Warnf, kWarn)
NV_LOG_DEFINE_F(Printf, kInfo)
NV_LOG_DEFINE_LN(Debugln, kDebug)
NV_LOG_DEFINE_LN(Warnln, kWarn)
NV_LOG_DEFINE_LN(Println, kInfo)
#undef NV_LOG_DEFINE_F
#undef NV_LOG_DEFINE_LN

template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  FatalMessage(::nv::Sprintf(format, args...));
}
template <class... A>
[[noreturn]] void Fatalln(const A&... args) {
  FatalMessage(::nv::Sprintln(args...));
}
template <class... A>
[[noreturn]] void Fatal(const A&... args) {
  FatalMessage(::nv::Sprint(args...));
}

}  // namespace nv::log
