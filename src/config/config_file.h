// Configuration files: one JSON object per file, option name -> value. This turns a JSON
// member value into option text and reads one file into its members.
// Pure functions apart from the file read; thread-safe.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace nv::config {

// A JSON string unchanged; true/false; null as "<nil>"; a number in its shortest decimal
// form, in exponent notation when its exponent is below -4 or at least 6 (1e+06, 1.5e-05);
// arrays and objects as compact JSON. A value nested deeper than kMaxNesting levels is
// refused, so that no document can exhaust the stack while it is written back as text.
inline constexpr int kMaxNesting = 64;
Result<std::string> JsonToOptionText(const nlohmann::json& v);

// Outcome of reading one configuration file.
struct ConfigFileRead {
  enum class Status { kOk, kCannotOpen, kCannotRead };
  Status status = Status::kOk;
  std::string open_error;  // "open <path>: <reason>" when the file cannot be opened
  nlohmann::json members;  // the file's object: option name -> JSON value
};

// Configuration files are small; a larger one is refused rather than read into memory.
inline constexpr size_t kMaxConfigFileSize = 16 << 20;

// Opens and reads the file. Content that is not a JSON object is an error naming the file.
Result<ConfigFileRead> ReadConfigFile(const std::string& path);

}  // namespace nv::config
