/*
 * Parses the texts of the two custom option kinds and splits delimiter text into its roles. A
 * refused text leaves the stored value as it was, since each Set assigns only after its checks.
 */
#include "config/option_kinds.h"

#include <strings.h>

#include "config/parse_text.h"

namespace nv::config {

Error LogLevelValue::Set(std::string_view text) {
  static const char* const kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; i++) {
    std::string_view n = kNames[i];
    if (text.size() == n.size() && strncasecmp(text.data(), n.data(), n.size()) == 0) {
      level_ = i;
      return Error();
    }
  }
  int64_t level = 0;
  // Limited to 32 bits, so the cast below loses nothing; the range of levels is not checked here.
  if (!ParseInt(text, 32, &level).ok()) return Error("invalid log level");
  level_ = static_cast<int>(level);
  return Error();
}

Error TagDelimiters::Set(std::string_view text) {
  // "=" is stored as "= ", making the split character a space.
  if (text.size() == 1) {
    value_ = std::string(text) + " ";
    return Error();
  }
  if (text.size() != 0 && text.size() != 2 && text.size() != 4) {
    return Error("invalid number of delimiters");
  }
  value_ = text;
  return Error();
}

std::string TagDelimiters::GetSeparator() const {
  std::string out;
  if (value_.empty()) return out;
  out += value_[0];
  // For "= : " the separators are "=:" and the split is a single space, because both pairs share
  // it.
  if (value_.size() == 4 && value_[2] != value_[0]) out += value_[2];
  return out;
}

std::string TagDelimiters::GetSplit() const {
  std::string out;
  if (value_.size() < 2) return out;
  out += value_[1];
  if (value_.size() == 4 && value_[3] != value_[1]) out += value_[3];
  return out;
}

}  // namespace nv::config
