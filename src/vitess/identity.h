// Process identity of the monitored server: its command line and kind (vtgate or vttablet)
// from the debug-vars document, cluster registration, the role report and the host variables.
// The snapshot is taken once at start-up and read afterwards without locking.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "vitess/vitess_db.h"

namespace nv::vitess {

// What registration and the role report need from the backend API's hosts service.
class HostsApi {
 public:
  virtual ~HostsApi() = default;
  virtual Result<int64_t> SetCluster(uint64_t host, const std::string& name) = 0;
  virtual Error PutConfig(uint64_t host, const std::map<std::string, std::string>& config) = 0;
};

class Identity {
 public:
  // Reads the document once, stores it as the snapshot whatever the outcome, and classifies
  // the server: true for a vttablet, false for a vtgate.
  Result<bool> IsTablet(VitessDB& db);

  // Uses the given document as the snapshot (tests, and callers that already hold it).
  void SetSnapshot(nlohmann::json snapshot) { snapshot_ = std::move(snapshot); }
  const nlohmann::json& Snapshot() const { return snapshot_; }

  Result<std::vector<std::string>> GetRawCmdline() const;
  // Flag → value; the key "" holds the program path. Flags are keyed as written ("-port",
  // "--port"); "--flag value", "-flag value" and "--flag=value" are all read.
  Result<std::map<std::string, std::string>> GetCmdline() const;

  // One flag of the command line as written ("-port", "--topo-global-root"), with its value.
  struct Flag {
    std::string flag;
    std::string value;
  };
  // The flags in command-line order (a flag given twice appears twice). Words after "--" are
  // arguments, not flags; a flag without a name ("-=x", "---x") is skipped with a DEBUG line.
  Result<std::vector<Flag>> GetFlags() const;

  // Registers the server's cluster; reports only through the log.
  void RegisterCluster(HostsApi& api, uint64_t host) const;
  // Reports role and replica state; returns "role,state" or "unknown". The state is the
  // tablet type as the server writes it, in lower case: "master" up to v11, "primary" from
  // v12 on (not translated: each release's own word is reported).
  std::string SendClusterRole(HostsApi& api, uint64_t host, bool tablet) const;

 private:
  nlohmann::json snapshot_;
};

// The value of a flag in a command-line map whatever its spelling ("-topo_global_root",
// "--topo_global_root", "--topo-global-root" for the name "topo_global_root"); "" when absent.
std::string CmdlineValue(const std::map<std::string, std::string>& cmdline, std::string_view name);

// The value of the flag `name` among `flags`, whatever its spelling ("-topo_global_root",
// "--topo_global_root", "--topo-global-root=x" for "topo_global_root"): the last occurrence
// wins, as in the server's own flag parsing. `count` (optional) receives the number of
// occurrences and `differing` whether they disagree. "" when absent.
std::string FlagValue(const std::vector<Identity::Flag>& flags, std::string_view name,
                      int* count = nullptr, bool* differing = nullptr);

// The cluster name for a topology description: the first 16 hexadecimal digits of its MD5.
std::string ClusterName(const std::string& description);

// The names of the host variables, in order ("cmdline" among them).
const std::vector<std::string>& HostVarNames();

// The host variables of a debug-vars document.
std::map<std::string, std::string> ParseHostVars(const nlohmann::json& snapshot);

}  // namespace nv::vitess
