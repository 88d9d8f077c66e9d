// Bounded JSON parsing for documents from outside the process (servers, files, services):
// nesting and the number of values kept are limited, members of the top-level object can be
// filtered out while parsing (they are never built), and a syntax error names the position
// only, never the text around it (which may hold a secret). Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace nv {

struct JsonParseLimits {
  // Deepest nesting of arrays and objects accepted; the top level is depth 1.
  int max_depth = 32;
  // Most values (scalars, arrays and objects) kept in the result.
  size_t max_values = size_t{1} << 20;
  // When set, a member of the top-level object is kept only if this accepts its name.
  std::function<bool(std::string_view)> keep_member;
};

// Parses `text` as one JSON document into `out`. Errors: "JSON syntax error at line %d,
// column %d", "JSON nested deeper than %d levels", "JSON document holds more than %d values".
// On error `out` is left null.
Error ParseJson(std::string_view text, nlohmann::json& out, const JsonParseLimits& limits = {});

}  // namespace nv
