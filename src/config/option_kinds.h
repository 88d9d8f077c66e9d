// Custom option kinds of the agent: the log level and the comment-tag delimiters.
// Not thread-safe: set on the start-up path, read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "config/value.h"

namespace nv::config {

// A log level: a number (0 DISABLED ... 7 SOURCE; other numbers are clamped when applied)
// or a level name in any case. Rendered as the number.
class LogLevelValue : public Value {
 public:
  explicit LogLevelValue(int level = 4) : level_(level) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(level_); }
  int Level() const { return level_; }

 private:
  int level_;
};

// Delimiters of comment tags: "<separator><split>", optionally a second pair. A single
// character gets a space appended; lengths other than 0, 1, 2 and 4 are refused with
// "invalid number of delimiters".
class TagDelimiters : public Value {
 public:
  explicit TagDelimiters(std::string value = "= ") : value_(std::move(value)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return value_; }
  // Separator characters: the first, and the third when it differs from the first.
  std::string GetSeparator() const;
  // Split characters: the second, and the fourth when it differs from the second.
  std::string GetSplit() const;

 private:
  std::string value_;
};

}  // namespace nv::config
