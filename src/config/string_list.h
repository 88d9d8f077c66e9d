// The two list-like option kinds: StringSlice (a comma-separated list) and StringChoose
// (one name out of a fixed set). Both are Values and are bound to options directly.
// Not thread-safe: set on the start-up path, read afterwards.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace nv::config {

class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}

  // Splits at ","; empty items are dropped; "empty list" when nothing remains (the list is
  // then empty).
  Error Set(std::string_view text) override;
  // Items joined with ",".
  std::string String() const override;

  const std::vector<std::string>& Items() const { return items_; }
  bool Contains(std::string_view item) const;

 private:
  std::vector<std::string> items_;
};

class StringChoose : public Value {
 public:
  // Allowed names map to their position in `names`; the choice starts at `def`.
  StringChoose(std::string def, std::initializer_list<std::string> names);

  // "value not allowed" for a name outside the set (the choice is unchanged).
  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }

  // The integer of the current choice (-1 when the default is not one of the names).
  int Int() const;
  bool Is(std::string_view name) const { return choice_ == name; }

 private:
  std::map<std::string, int, std::less<>> allowed_;
  std::string choice_;
};

// Builds a StringChoose whose choice is `def`.
template <class... Names>
StringChoose NewStringChoose(std::string def, Names... names) {
  return StringChoose(std::move(def), {std::string(names)...});
}

}  // namespace nv::config
