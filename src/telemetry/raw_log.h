// The line sink the aggregator senders log through: the process logger's raw output (date
// and time header, no level name or process id, written at every level). An interface so
// that tests can read the lines. Implementations must be thread-safe.
#pragma once

#include <string_view>

namespace nv::telemetry {

class RawLog {
 public:
  virtual ~RawLog() = default;
  // Writes one line.
  virtual void Line(std::string_view message) = 0;
  // Writes one line, then ends the process with status 1.
  [[noreturn]] virtual void FatalLine(std::string_view message) = 0;
};

// The process logger's raw output (a process-wide instance).
RawLog& ProcessRawLog();

}  // namespace nv::telemetry
