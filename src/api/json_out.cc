/*
 * Builds JSON text by appending to one string. Each scalar writer calls Sep first and then adds
 * its value; Key does the same and sets after_key_ for the value that follows. Any, StringMap and
 * StringList are composed of these writers. A float that JSON cannot express is recorded in error_
 * while writing goes on, so the text is valid output only if error_ is still ok.
 */
#include "api/json_out.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json_string.h"

namespace nv::api {

void AppendJsonString(std::string& out, std::string_view s) {
  // The qualifier is needed, as the plain name would find this function itself.
  nv::AppendJsonString(out, s, {.html = true, .short_b_and_f = true});
}

std::string FormatJsonFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+02"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  double abs = std::fabs(v);
  std::string out = neg ? "-" : "";
  // Very small and very large values keep an exponent: 1e-7 and 1e+21.
  if (abs < 1e-6 || abs >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // Two-digit exponents lose a leading zero only when negative (1e-07 becomes 1e-7).
    if (a < 10 && exp > 0) out += '0';
    out += std::to_string(a);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // For 0.00123 the point is -2, so two zeros precede the digits 123.
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // For 1200 the digits are 12 and the point is 4, so two zeros are appended.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t because char may be signed; a byte from 0x80 up would otherwise spread
  // ones over its neighbours' bits.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kTable[n >> 18];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += kTable[n & 63];
  }
  // One left-over byte gives two characters and "==", two give three and "=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kTable[n >> 18];
    out += kTable[(n >> 12) & 63];
    out += rest == 2 ? kTable[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void JsonOut::Key(std::string_view name) {
  Sep();
  AppendJsonString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonOut::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s);
}

void JsonOut::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
}

void JsonOut::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
}

void JsonOut::UintAsString(uint64_t v) {
  Sep();
  out_ += '"' + std::to_string(v) + '"';
}

void JsonOut::Float(double v) {
  Sep();
  if (std::isnan(v) || std::isinf(v)) {
    // The first error is kept, and null keeps the text well-formed.
    if (error_.ok()) {
      error_ = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                 : v > 0       ? "+Inf"
                                                                               : "-Inf"));
    }
    out_ += "null";
    return;
  }
  out_ += FormatJsonFloat(v);
}

void JsonOut::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}

void JsonOut::Null() {
  Sep();
  out_ += "null";
}

void JsonOut::Bytes(std::string_view bytes) {
  Sep();
  out_ += '"' + Base64(bytes) + '"';
}

// The text is not checked, so it must be one complete JSON value.
void JsonOut::Raw(std::string_view json) {
  Sep();
  out_ += json.empty() ? std::string_view("null") : json;
}

void JsonOut::Any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (const auto& [k, x] : v.items()) {
        Key(k);
        Any(x);
      }
      EndObject();
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& x : v) Any(x);
      EndArray();
      break;
    case nlohmann::json::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers pass through double as well, so they are exact up to 2^53.
      Float(v.get<double>());
      break;
    default:
      Null();
  }
}

void JsonOut::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) {
    Key(k);
    String(v);
  }
  EndObject();
}

void JsonOut::StringList(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  EndArray();
}

}  // namespace nv::api
