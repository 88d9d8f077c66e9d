// libFuzzer target for what the agent reads from the server's /debug/vars document: the
// bounded parse with the member filter the client uses, then, on the same document, the
// identity (command line, kind, cluster registration, role report), the host variables and
// the server-metrics reduction of both server kinds. The input is one document, optionally
// followed by a NUL byte and a second document read as the next tick (rates, restarts).
// A short input is also read as a server address, as the client's constructor reads one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "log/log.h"
#include "vitess/identity.h"
#include "vitess/server_metrics.h"
#include "vitess/vitess_client.h"

namespace nv::vitess {
namespace {

// Serves the parsed document to Identity::IsTablet.
class DocumentDB : public VitessDB {
 public:
  DocumentDB(const nlohmann::json& doc, const Error& err) : doc_(doc), err_(err) {}
  void Close() override {}
  Error JsonRequest(const std::string&, nlohmann::json* target) override {
    *target = doc_;
    return err_;
  }
  void SetTimeout(std::chrono::nanoseconds) override {}
  Result<Stream> StreamRequest(const std::string&) override { return Error("no stream"); }
  std::string String() const override { return "fuzz"; }
  Result<std::string> StringRequest(const std::string&) override { return Error("no body"); }

 private:
  const nlohmann::json& doc_;
  Error err_;
};

class RecordingHosts : public HostsApi {
 public:
  Result<int64_t> SetCluster(uint64_t, const std::string& name) override {
    if (name.size() != 16) std::abort();  // the name is always 16 hexadecimal digits
    return int64_t{0};
  }
  Error PutConfig(uint64_t, const std::map<std::string, std::string>&) override { return Error(); }
};

Error Parse(std::string_view text, nlohmann::json& doc) {
  JsonParseLimits limits;
  limits.max_depth = kMaxJsonDepth;
  limits.max_values = kMaxJsonValues;
  limits.keep_member = DebugVarsMemberRead;
  return ParseJson(text, doc, limits);
}

}  // namespace
}  // namespace nv::vitess

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::vitess;
  nv::log::SetLevel(nv::log::kFatal);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view first = input, second;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    first = input.substr(0, nul);
    second = input.substr(nul + 1);
  }

  nlohmann::json doc;
  nv::Error err = Parse(first, doc);
  if (err && !doc.is_null()) std::abort();  // a failed parse leaves nothing behind

  // Identity and host variables, as at start-up.
  Identity identity;
  DocumentDB db(doc, err);
  auto tablet = identity.IsTablet(db);
  (void)identity.GetRawCmdline();
  if (auto cmd = identity.GetCmdline()) {
    if (cmd->count("") == 0) std::abort();
    (void)CmdlineValue(*cmd, "topo_implementation");
    (void)CmdlineValue(*cmd, "topo_global_root");
  }
  RecordingHosts hosts;
  identity.RegisterCluster(hosts, 1);
  (void)identity.SendClusterRole(hosts, 1, tablet && *tablet);
  (void)ParseHostVars(identity.Snapshot());

  // Server metrics for both kinds over one or two ticks.
  nlohmann::json next;
  bool has_next = !second.empty() && !Parse(second, next);
  for (const DebugVarsTables* tables : {&VtgateTables(), &VttabletTables()}) {
    DebugVarsSampler sampler(*tables);
    if (!err) (void)sampler.Process(doc, 1, 100);
    if (has_next) (void)sampler.Process(next, 1, 101);
  }

  // The server address the client is built from.
  if (size <= 512) {
    if (auto u = ParseURL(input)) (void)UrlMaskPassword(*u);
    (void)MaskAddress(input);
  }
  return 0;
}
