/*
 * Turns a decoded JSON value into an argument that Sprintf can print, and separately names its
 * kind. Both functions switch on the stored type, and JsonFmtArg calls itself for array elements
 * and object members, so a whole document becomes one tree of arguments before any text is made.
 * The kind words in the two switches have to agree, since %T prints those given to WithTypeName.
 */
#include "core/gofmt_json.h"

#include <utility>
#include <vector>

namespace nv {

std::string JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::binary:
      return "binary";
    // Also takes the library's discarded marker, not just null.
    default:
      return "null";
  }
}

FmtArg JsonFmtArg(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return FmtArg(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return FmtArg(v.get<bool>()).WithTypeName("boolean");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Decoded JSON numbers are 64-bit floats, whatever digits they were written with.
      return FmtArg(v.get<double>()).WithTypeName("number");
    case nlohmann::json::value_t::array: {
      std::vector<FmtArg> items;
      items.reserve(v.size());
      // Recursion follows the nesting of the document, so deep input costs stack.
      for (const auto& e : v) items.push_back(JsonFmtArg(e));
      return FmtArg::List("[]interface {}", std::move(items)).WithTypeName("array");
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<FmtArg, FmtArg>> items;
      for (const auto& [k, e] : v.items()) items.emplace_back(FmtArg(k), JsonFmtArg(e));
      return FmtArg::Map("map[string]interface {}", std::move(items)).WithTypeName("object");
    }
    case nlohmann::json::value_t::binary:
      // The cast drops the binary subtype and selects the plain byte-vector argument.
      return FmtArg(static_cast<const std::vector<uint8_t>&>(v.get_binary()))
          .WithTypeName("binary");
    default:
      return FmtArg(nullptr).WithTypeName("null");
  }
}

}  // namespace nv
