// An error log that backs off exponentially: the first error of a run is logged at once,
// later ones only after 2, 4, 8, ... seconds (up to 2^max) of continued failure; a success
// resets the wait. Belongs to one task; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/source_location.h"

namespace nv::telemetry::sys {

class expLoggerState {
 public:
  using LogFn = std::function<void(const std::string& prefix, const nv::Error& err)>;

  // `log` receives the prefix and the error; by default a WARN line "<prefix> <error>" that
  // carries the position of the code calling Error or VerifyNoError.
  expLoggerState(int max_exponent, std::string prefix, LogFn log = nullptr);

  // Counts the error and logs it unless the current wait has not passed yet.
  void Error(Time now, const nv::Error& err, SourceLocation where = SourceLocation::current());
  // With an error: Error(now, err) and false. Without: resets the wait and returns true.
  bool VerifyNoError(Time now, const nv::Error& err,
                     SourceLocation where = SourceLocation::current());

  uint64_t total_errors() const { return total_errors_; }
  int exponent() const { return exponent_; }

 private:
  int max_exponent_;
  int exponent_ = 0;
  uint64_t total_errors_ = 0;
  std::optional<Time> next_;
  LogFn log_;
  std::string prefix_;
};

}  // namespace nv::telemetry::sys
