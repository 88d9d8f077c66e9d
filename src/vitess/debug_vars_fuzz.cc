// libFuzzer target for what the agent reads from the server's /debug/vars document: the
// bounded parse with the member filter the client uses, then, on the same document, the
// identity (command line, kind, cluster registration, role report), the host variables and
// the server-metrics reduction of both server kinds. The input is one document, optionally
// followed by a NUL byte and a second document read as the next tick (rates, restarts).
// A short input is also read as a server address, as the client's constructor reads one.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json_parse.h"
#include "log/log.h"
#include "net/url.h"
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

// The part of a URL text that redaction replaces (what the text gives as a password), when
// it is long enough to be told apart, printable, and does not appear in the rest of the text.
std::string Secret(std::string_view text) {
  std::string redacted = net::RedactUrl(text);
  if (redacted == text) return "";
  size_t start = text.find("//") + 2;
  size_t at = text.rfind('@');
  size_t colon = text.find(':', start);
  std::string secret(text.substr(colon + 1, at - colon - 1));
  // Not looked for when it could be the text around it, as such or as quoted for errors.
  // The fixed words of the errors.
  constexpr std::string_view kWording =
      "parse : missing protocol scheme first path segment in URL cannot contain colon "
      "missing ']' in host invalid port \"xxxxx\" after host invalid character in host name "
      "invalid URL escape net/url: invalid control character in URL invalid userinfo "
      "is not an URL: invalid VT URL [port]: http:// https:// ....@ ...@";
  if (secret.size() < 4 || redacted.find(secret) != std::string::npos ||
      Quote(redacted).find(secret) != std::string::npos ||
      kWording.find(secret) != std::string_view::npos)
    return "";
  for (char c : secret) {
    if (c <= ' ' || c > '~' || c == '\\' || c == '"') return "";
  }
  return secret;
}

bool Shows(const std::string& text, const std::string& secret) {
  return !secret.empty() && text.find(secret) != std::string::npos;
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
  if (!err.ok() && !doc.is_null()) std::abort();  // a failed parse leaves nothing behind

  // Identity and host variables, as at start-up.
  Identity identity;
  DocumentDB db(doc, err);
  auto tablet = identity.IsTablet(db);
  (void)identity.GetRawCmdline();
  if (auto cmd = identity.GetCmdline()) {
    if (cmd->program.empty()) std::abort();
    (void)GetCmdVariable(cmd->flags, "topo_global_root");
  }
  if (auto flags = identity.GetFlags()) {
    // The value found is one the command line gives; none for an absent flag.
    int count = 0;
    bool differing = false;
    std::string v = FlagValue(*flags, "topo_implementation", &count, &differing);
    if (count == 0 && (!v.empty() || differing)) std::abort();
    if (count > 0 && std::none_of(flags->begin(), flags->end(),
                                  [&](const Identity::Flag& f) { return f.value == v; }))
      std::abort();
  }
  RecordingHosts hosts;
  identity.RegisterCluster(hosts, 1);
  (void)identity.SendClusterRole(hosts, 1, tablet && *tablet);
  (void)ParseHostVars(identity.Snapshot());

  // Server metrics for both kinds over one or two ticks.
  nlohmann::json next;
  bool has_next = !second.empty() && Parse(second, next).ok();
  for (const DebugVarsTables* tables : {&VtgateTables(), &VttabletTables()}) {
    DebugVarsSampler sampler(*tables);
    if (err.ok()) (void)sampler.Process(doc, 1, 100);
    if (has_next) (void)sampler.Process(next, 1, 101);
  }

  // The server address the client is built from: neither its errors nor its masked form
  // show what redaction hides.
  if (size <= 512) {
    std::string secret = Secret(input);
    auto u = ParseURL(input);
    if (u) {
      (void)UrlMaskPassword(*u);
    } else if (Shows(u.error().message(), secret)) {
      std::abort();
    }
    if (Shows(MaskAddress(input), secret)) std::abort();
  }
  return 0;
}
