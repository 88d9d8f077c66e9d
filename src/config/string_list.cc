/*
 * Turns option text into a list or into one checked name, and back. Each Set replaces the earlier
 * state, so repeated calls do not accumulate.
 */
#include "config/string_list.h"

namespace nv::config {

Error StringSlice::Set(std::string_view text) {
  items_.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    // Text "a,,b" gives "a" and "b": the second pass finds the comma at its own start and adds
    // nothing.
    if (comma > start) items_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items_.empty()) return Error("empty list");
  return Error();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

bool StringSlice::Contains(std::string_view item) const {
  for (const auto& i : items_) {
    if (i == item) return true;
  }
  return false;
}

StringChoose::StringChoose(std::string def, std::initializer_list<std::string> names)
    : choice_(std::move(def)) {
  int i = 0;
  // A repeated name keeps its first position but still uses one up: for {"a", "a", "b"}, "b" maps
  // to 2.
  for (const auto& n : names) allowed_.emplace(n, i++);
}

Error StringChoose::Set(std::string_view text) {
  if (allowed_.find(text) == allowed_.end()) return Error("value not allowed");
  choice_.assign(text);
  return Error();
}

int StringChoose::Int() const {
  auto it = allowed_.find(choice_);
  return it == allowed_.end() ? -1 : it->second;
}

}  // namespace nv::config
