/*
 * Every error is counted, but only one that comes after next_ is logged, and logging it sets a
 * new, longer wait until the maximum exponent is reached. VerifyNoError feeds failures into Error
 * and clears the wait on success.
 */
#include "telemetry/sys/exp_logger.h"

#include "log/log.h"

namespace nv::telemetry::sys {

expLoggerState::expLoggerState(int max_exponent, std::string prefix, LogFn log)
    : max_exponent_(max_exponent), log_(std::move(log)), prefix_(std::move(prefix)) {}

void expLoggerState::Error(Time now, const nv::Error& err, SourceLocation where) {
  total_errors_++;
  // The bound itself is still silent: after a log at 0 s with a 2 s wait, an error at 2 s is
  // dropped and one at 3 s is logged.
  if (next_ && now <= *next_) return;
  if (exponent_ < max_exponent_) exponent_++;
  // Exponents past 62 would overflow the shift; the wait is capped long before that matters.
  int e = std::min(exponent_, 62);
  next_ = now + std::chrono::seconds(int64_t{1} << e);
  if (log_) {
    log_(prefix_, err);
  } else {
    log::Warnln(log::Operand(prefix_, where), err);
  }
}

bool expLoggerState::VerifyNoError(Time now, const nv::Error& err, SourceLocation where) {
  if (!err.ok()) {
    Error(now, err, where);
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    next_.reset();
  }
  return true;
}

}  // namespace nv::telemetry::sys
