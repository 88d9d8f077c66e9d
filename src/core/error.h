// Error values: an error is a message text, or nothing (the "nil" error).
// Texts are part of the behaviour: they appear in logs and API records verbatim.
// Test with ok(): `if (!err.ok()) return err;`. There is no conversion to bool, and the type is
// [[nodiscard]]: a call whose error is deliberately dropped says so with IgnoreError(err, why).
// Plain value type; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nv {

class [[nodiscard]] Error {
 public:
  // The absent error.
  Error() = default;
  // An error with the given text (an empty text is still an error).
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error with a code that getErrorCode-style de-duplication uses instead of the text.
  Error(std::string message, std::string code)
      : message_(std::move(message)), code_(std::move(code)) {}

  static Error Nil() { return Error(); }

  // True for the absent error (success).
  bool ok() const { return !message_.has_value(); }

  // The message text; empty for the absent error.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // The code supplied by the error, or empty when it offers none.
  const std::string& code() const { return code_; }
  bool has_code() const { return !code_.empty(); }

  // A new error whose text is prefix + this text (e.g. Wrap("registerCluster: ")).
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + message(), code_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_;
  }

 private:
  std::optional<std::string> message_;
  std::string code_;
};

// Drops an error on purpose, where the design carries on without it. `why` names the reason at
// the call site (for the reader; it is not logged).
inline void IgnoreError(const Error& /*err*/, std::string_view /*why*/) {}

}  // namespace nv
