// Panic: the one exception type for programming errors with fixed texts.
// Only the recovery points catch it: the panic supervisor, the entry point's last-resort
// handler and the guard around the shutdown clean-up.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nv {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The text of any exception value, as a recovery point reports it.
inline std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace nv
