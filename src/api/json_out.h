// JsonOut: a compact JSON writer that produces the exact bytes the backend expects: members
// in the order written, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, floats in their shortest form without exponent between 1e-6 and 1e21, byte arrays
// as padded base64, and 64-bit integers optionally as strings. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace nv::api {

class JsonOut {
 public:
  void BeginObject() { Sep(), out_ += '{', first_ = true; }
  void EndObject() { out_ += '}', first_ = false; }
  void BeginArray() { Sep(), out_ += '[', first_ = true; }
  void EndArray() { out_ += ']', first_ = false; }
  // A member name; the next value written is its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A 64-bit integer written as a JSON string of its decimal digits.
  void UintAsString(uint64_t v);
  // NaN and infinities cannot be written: they set the error and write null.
  void Float(double v);
  void Bool(bool b);
  void Null();
  // Bytes as a base64 string.
  void Bytes(std::string_view bytes);
  // JSON text written as is (the caller vouches that it is valid); empty writes null.
  void Raw(std::string_view json);
  // A decoded any-value; numbers are written as 64-bit floats, object keys sorted.
  void Any(const nlohmann::json& v);

  void StringMap(const std::map<std::string, std::string>& m);
  void StringList(const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first error met ("json: unsupported value: NaN").
  const Error& error() const { return error_; }
  // Records an error found by a record's writer (kept only if it is the first).
  void SetError(Error e) {
    if (error_.ok()) error_ = std::move(e);
  }

 private:
  void Sep() {
    if (!first_ && !after_key_) out_ += ',';
    first_ = false;
    after_key_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
  Error error_;
};

// Appends s as a JSON string literal with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);
// The JSON text of a float (shortest round-trip digits, 'e' form below 1e-6 and from 1e21).
std::string FormatJsonFloat(double v);
// Standard padded base64.
std::string Base64(std::string_view bytes);

}  // namespace nv::api
