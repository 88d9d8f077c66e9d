// The line sink the aggregator senders log through: the process logger's raw output (date
// and time header, no level name or process id, written at every level). An interface so
// that tests can read the lines. Implementations must be thread-safe.
#pragma once

#include <cstdlib>
#include <string_view>

#include "core/source_location.h"

namespace nv::telemetry {

class RawLog {
 public:
  virtual ~RawLog() = default;
  // Writes one line.
  virtual void Line(std::string_view message) = 0;
  // Writes one line, then ends the process with status 1.
  [[noreturn]] virtual void FatalLine(std::string_view message) = 0;
  // As Line and FatalLine, with the position of the code that logs (shown at level SOURCE).
  // By default the position is not used.
  virtual void LineAt(std::string_view message, SourceLocation where) {
    (void)where;
    Line(message);
  }
  [[noreturn]] virtual void FatalLineAt(std::string_view message, SourceLocation where) {
    (void)where;
    FatalLine(message);
    std::abort();  // FatalLine does not return
  }
};

// The process logger's raw output (a process-wide instance).
RawLog& ProcessRawLog();

}  // namespace nv::telemetry
