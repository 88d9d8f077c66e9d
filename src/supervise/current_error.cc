#include "supervise/current_error.h"

#include "log/log.h"

namespace nv::supervise {

std::string GetErrorCode(const Error& err) {
  if (err.ok()) return "";
  if (err.has_code()) return err.code();
  return err.message();
}

bool CurrentError::Update(const Error& err) {
  if (err.ok()) {
    if (!sticky_) {
      last_err_code_.reset();
      last_log_ = Time{};
    }
    return false;
  }
  std::string code = GetErrorCode(err);
  // The last code is kept apart from "none", so that an error whose code is empty is still
  // logged the first time.
  if (last_err_code_ && *last_err_code_ == code) {
    if (interval_ == Duration::zero()) {
      log::Debugf("%s%s", prefix_, err.message());
    } else {
      Time now = clock_.Now();
      if (now - last_log_ >= interval_) {
        last_log_ = now;
        log::Warnf("%s%s", prefix_, err.message());
      }
    }
    return false;
  }
  last_err_code_ = std::move(code);
  last_log_ = clock_.Now();
  log::Warnf("%s%s", prefix_, err.message());
  return true;
}

}  // namespace nv::supervise
