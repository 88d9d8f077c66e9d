// De-duplicating error logger: an error is logged at WARN when its code changes, and a
// repeated error at most once per interval (or at DEBUG when the interval is zero).
// Not thread-safe: each instance belongs to one task.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace nv::supervise {

// The code that tells errors apart: empty for no error, the error's own code when it has
// one, else its text.
std::string GetErrorCode(const Error& err);

class CurrentError {
 public:
  // `prefix` goes before every logged message. A sticky instance remembers the last error
  // across successes.
  CurrentError(std::string prefix, Duration interval, bool sticky, Clock& clock = RealClock())
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {}

  // Logs the error as described above; returns true when it is a new error. No error
  // (unless sticky) forgets the last one so that the next error logs at once.
  bool Update(const Error& err);

 private:
  std::optional<std::string> last_err_code_;
  const std::string prefix_;
  Time last_log_{};
  const Duration interval_;
  const bool sticky_;
  Clock& clock_;
};

}  // namespace nv::supervise
