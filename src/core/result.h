// Result<T>: a value or an Error, with the member names of std::expected.
// Plain value type; thread-compatible.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/panic.h"

namespace nv {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    if (std::get<1>(v_).ok()) std::get<1>(v_) = Error("<nil error>");
  }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; the absent error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

 private:
  void Check() const {
    if (!has_value()) throw Panic("Result::value() on error: " + std::get<1>(v_).message());
  }
  std::variant<T, Error> v_;
};

}  // namespace nv
