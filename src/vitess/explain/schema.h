// What the explain tool is fed: the keyspace VSchema, rewritten from the server's
// /debug/vschema into a form the tool of the server's release loads, and the CREATE statements
// of the cluster's tables, read with vtctl from the primary tablets. Also the spelling of the
// tools' flags, which follows the server's release. Not thread-safe: the explainer owns one
// set of settings.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vitess/cmdline.h"

namespace nv::vitess::explain {

// How long one run of vtctl or vtexplain may take.
inline constexpr std::chrono::milliseconds kToolDeadline{3000};
// Bytes kept of a tool's standard output and standard error.
inline constexpr size_t kMaxToolOutput = size_t{8} << 20;
inline constexpr size_t kMaxToolErrors = size_t{64} << 10;

// The flag spelling the tools of the server's release accept. Releases up to v14 parse flags
// with one or two dashes, v15 and later only with two, and v23 names the topology flags with
// hyphens (underscores still work there, with a warning). The server's own command line was
// accepted by its release, so the tools are given the spelling the server was started with:
// one dash when its topology flag has one (the form of the older releases, unchanged), two
// when it has two, hyphens when it uses them.
struct FlagStyle {
  int dashes = 1;
  bool hyphenated = false;

  // A topology flag, given with underscores ("topo_implementation").
  std::string Topo(std::string_view name) const;
  // A vtexplain flag, given with hyphens ("output-mode").
  std::string Tool(std::string_view name) const;
};

// The style of the server's flags (Identity::GetCmdline): the spelling of the
// topo_implementation flag the server uses (the last one given), else whether any flag has two
// dashes.
FlagStyle DetectFlagStyle(const std::vector<CmdlineFlag>& flags);

// Rewrites the keyspaces of a decoded /debug/vschema document (in place) into the VSchema text
// vtexplain reads, and returns it as compact JSON. Errors:
// "parseVschema error: incorrect vschema definition (no keyspaces)" and
// "parseVschema Marshal error: %s".
Result<std::string> ParseVschema(nlohmann::json& document);

// Runs vtctl with the arguments: the remembered path, the tool deadline, both streams captured.
using VtctlFunc = std::function<Result<std::string>(const std::vector<std::string>& args)>;

struct SchemaSource {
  std::string vtctl_path;
  // The six arguments that start every vtctl command (flag, value, ...).
  std::vector<std::string> topo_flags;
  // Replaceable (tests); empty means SendCmdToVTClient on vtctl_path.
  VtctlFunc send_cmd;
  std::chrono::milliseconds deadline = kToolDeadline;

  // One vtctl run. Errors: "context deadline exceeded (...)" past the deadline, wrapped as
  // "Error executing vtctl: %s : %s" with the captured standard error.
  Result<std::string> SendCmdToVTClient(const std::vector<std::string>& args) const;
  // The CREATE statements of every table of every primary tablet, each followed by ";\n".
  Result<std::string> GetDBSchema() const;
};

}  // namespace nv::vitess::explain
