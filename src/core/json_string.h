// JSON string literals: the escapes JSON requires, U+2028 and U+2029 escaped so the text is
// also safe inside JavaScript, and each byte of invalid UTF-8 replaced by U+FFFD. Options
// choose HTML escaping and the short forms of backspace and form feed. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nv {

struct JsonEscaping {
  bool html = false;           // "<", ">" and "&" as \u003c, \u003e, \u0026
  bool short_b_and_f = false;  // backspace and form feed as \b and \f, else \u0008 and \u000c
};

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping);

}  // namespace nv
