// libFuzzer target for what the explainer reads from outside: the server's /debug/vschema
// document (bounded parse as the client does it, then the rewrite for the tool), and vtctl's
// answers to the schema collection. The input is the document, optionally followed by NUL
// bytes separating vtctl's GetCellInfoNames, ListAllTablets and GetSchema outputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "log/log.h"
#include "vitess/explain/schema.h"

namespace {

using nlohmann::json;

void CheckRewrite(const json& keyspaces) {
  if (!keyspaces.is_object()) std::abort();
  for (const auto& ks : keyspaces) {
    if (!ks.is_object()) continue;
    if (auto v = ks.find("vindexes"); v != ks.end() && v->is_object()) {
      for (const auto& vindex : *v) {
        // Every vindex has a type the tool can look up, and lookup vindexes their table.
        if (!vindex.is_object() || !vindex.contains("type") || !vindex["type"].is_string())
          std::abort();
        const std::string type = vindex["type"];
        if (type.rfind("lookup", 0) == 0 && !vindex.contains("params")) std::abort();
      }
    }
    if (auto t = ks.find("tables"); t != ks.end() && t->is_object()) {
      for (const auto& table : *t) {
        if (!table.is_object()) continue;
        if (table.contains("owned") || table.contains("name") || table.contains("ordered"))
          std::abort();
        if (auto cv = table.find("column_vindexes"); cv != table.end() && cv->is_array()) {
          for (const auto& e : *cv) {
            if (e.is_object() &&
                (e.contains("owned") || e.contains("type") || e.contains("vindex")))
              std::abort();
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::vitess::explain;
  nv::log::SetLevel(nv::log::kFatal);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (;;) {
    size_t nul = input.find('\0');
    parts.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  json doc;
  if (nv::ParseJson(parts[0], doc).ok()) {
    auto text = ParseVschema(doc);
    if (text) {
      json back = json::parse(*text, nullptr, false);
      if (back.is_discarded()) std::abort();
      CheckRewrite(back);
    } else if (text.error().message() !=
                   "parseVschema error: incorrect vschema definition (no keyspaces)" &&
               text.error().message().rfind("parseVschema Marshal error: ", 0) != 0) {
      std::abort();
    }
  }

  if (parts.size() > 1) {
    SchemaSource source;
    source.topo_flags = {"-topo_implementation", "etcd2", "-topo_global_server_address", "x",
                         "-topo_global_root",    "/"};
    source.send_cmd = [&parts](const std::vector<std::string>& args) -> nv::Result<std::string> {
      const std::string& cmd = args.at(6);
      if (cmd == "GetCellInfoNames") return parts[1];
      if (cmd == "ListAllTablets") return parts.size() > 2 ? parts[2] : std::string();
      return parts.size() > 3 ? parts[3] : std::string("{}");
    };
    (void)source.GetDBSchema();
  }
  return 0;
}
