// The position of a call in the source, captured as a default argument. A small stand-in for
// std::source_location that both g++ and clang (whose standard library support differs)
// compile. Plain value type.
#pragma once

#include <cstdint>

namespace nv {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, uint_least32_t line) : file_(file), line_(line) {}
  const char* file_ = "";
  uint_least32_t line_ = 0;
};

}  // namespace nv
