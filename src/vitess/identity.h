// Process identity of the monitored server: its command line and kind (vtgate or vttablet)
// from the debug-vars document (flags are looked up with FlagValue of vitess/cmdline.h), cluster
// registration, the role report and the host variables. The snapshot is taken once at start-up and
// read afterwards without locking.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "vitess/cmdline.h"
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

  // One flag of the command line as written ("-port", "--topo-global-root"), with its value.
  using Flag = CmdlineFlag;
  // The flags in command-line order (a flag given twice appears twice); "--flag value",
  // "-flag value", "--flag=value" and "-flag=value" are all read. Words after "--" are
  // arguments, not flags; a flag without a name ("-=x", "---x") is skipped with a DEBUG line.
  Result<std::vector<Flag>> GetFlags() const;
  // The program path and GetFlags.
  Result<Cmdline> GetCmdline() const;

  // Registers the server's cluster; reports only through the log.
  void RegisterCluster(HostsApi& api, uint64_t host) const;
  // Reports role and replica state; returns "role,state" or "unknown". The state is the
  // tablet type as the server writes it, in lower case: "master" up to v11, "primary" from
  // v12 on (not translated: each release's own word is reported).
  std::string SendClusterRole(HostsApi& api, uint64_t host, bool tablet) const;

 private:
  nlohmann::json snapshot_;
};

// The cluster name for a topology description: the first 16 hexadecimal digits of its MD5.
std::string ClusterName(const std::string& description);

// The names of the host variables, in order ("cmdline" among them).
const std::vector<std::string>& HostVarNames();

// The host variables of a debug-vars document.
std::map<std::string, std::string> ParseHostVars(const nlohmann::json& snapshot);

}  // namespace nv::vitess
