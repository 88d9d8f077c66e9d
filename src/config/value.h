// Option values: every option owns a Value that sets its bound variable from text and
// renders it back as text. The scalar kinds (boolean, integers, 64-bit float, duration,
// string) are bound to a caller's variable; custom kinds implement Value themselves.
// Not thread-safe: options are set on the start-up path only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/parse_text.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/gofmt.h"

namespace nv::config {

class Value {
 public:
  virtual ~Value() = default;
  // Sets the bound variable from text; the error text is the one the option parser reports.
  virtual Error Set(std::string_view text) = 0;
  // The current value as option text.
  virtual std::string String() const = 0;
  // Boolean options take no separate argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* v) : v_(v) {}
  Error Set(std::string_view text) override { return ParseBool(text, v_); }
  std::string String() const override { return *v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* v_;
};

// Any integer type (or an enumeration over one); a failed set stores the parser's value.
template <class T>
class IntValue : public Value {
  using Rep = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;

 public:
  explicit IntValue(T* v) : v_(v) {}
  Error Set(std::string_view text) override {
    constexpr int kBits = std::numeric_limits<Rep>::digits + (std::is_signed_v<Rep> ? 1 : 0);
    if constexpr (std::is_signed_v<Rep>) {
      int64_t v = 0;
      Error err = ParseInt(text, kBits, &v);
      *v_ = static_cast<T>(static_cast<Rep>(v));
      return err;
    } else {
      uint64_t v = 0;
      Error err = ParseUint(text, kBits, &v);
      *v_ = static_cast<T>(static_cast<Rep>(v));
      return err;
    }
  }
  std::string String() const override { return std::to_string(static_cast<Rep>(*v_)); }

 private:
  T* v_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* v) : v_(v) {}
  Error Set(std::string_view text) override { return ParseFloat(text, v_); }
  std::string String() const override { return FormatFloat(*v_, 'g', -1); }

 private:
  double* v_;
};

// Any std::chrono duration; text in the 1h30m notation.
template <class D>
class DurationValue : public Value {
 public:
  explicit DurationValue(D* v) : v_(v) {}
  Error Set(std::string_view text) override {
    auto d = nv::ParseDuration(text);
    *v_ = std::chrono::duration_cast<D>(d.value_or(std::chrono::nanoseconds(0)));
    return d ? Error() : Error(kParseError);
  }
  std::string String() const override {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(*v_));
  }

 private:
  D* v_;
};

// std::string or a type derived from it.
template <class S>
class StringValue : public Value {
 public:
  explicit StringValue(S* v) : v_(v) {}
  Error Set(std::string_view text) override {
    static_cast<std::string&>(*v_).assign(text);
    return Error();
  }
  std::string String() const override { return static_cast<const std::string&>(*v_); }

 private:
  S* v_;
};

// A Value owned elsewhere (custom kinds declared through Add).
class ValueRef : public Value {
 public:
  explicit ValueRef(Value* v) : v_(v) {}
  Error Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }

 private:
  Value* v_;
};

}  // namespace nv::config
