// Formatting of decoded JSON values (any-values read with nlohmann::json): %v prints them in
// their default form (numbers as 64-bit floats, arrays as [a b], objects as map[k:v], null as
// <nil>), %#v in the debugging form, and %T names their JSON kind. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/gofmt.h"

namespace nv {

// The word %T prints for a JSON value: "string", "number", "boolean", "object", "array" or
// "null".
std::string JsonTypeName(const nlohmann::json& v);

// The value wrapped for Sprintf, e.g. Errorf("invalid component type %T", JsonFmtArg(e)).
FmtArg JsonFmtArg(const nlohmann::json& v);

}  // namespace nv
