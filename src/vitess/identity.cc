/*
 * Turns the server's debug-vars document into an identity: which kind of process it is, which
 * cluster it belongs to, and which role and host variables to report. IsTablet fetches the
 * document and must run, or SetSnapshot be called, before the const methods have anything to read.
 * Command-line questions pass through three layers: GetRawCmdline checks the JSON types,
 * GetCmdline pairs words into flags, and GetFlags hands those to RegisterCluster, which hashes the
 * topology flags into a name. SendClusterRole reads the snapshot directly, and ParseHostVars works
 * on any document passed to it.
 */
#include "vitess/identity.h"

#include <openssl/evp.h>

#include <cctype>
#include <optional>
#include <set>

#include "core/gofmt.h"
#include "core/gofmt_json.h"
#include "log/log.h"

namespace nv::vitess {
namespace {

// A dash followed by a digit is a value, so "-port -15" gives port the value -15. A lone "-" is a
// value too, while "--" passes this test and has to be caught before it.
bool IsFlag(const std::string& s) {
  return s.size() >= 2 && s[0] == '-' && !std::isdigit(static_cast<unsigned char>(s[1]));
}

// %#v of a list: quoted texts.
std::string DebugList(const std::vector<std::string>& v) { return Sprintf("%#v", v); }

// The flags of a command line without their values (which may be secrets), for the log.
std::vector<std::string> FlagNames(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); i++) {
    // With no '=' in the word, find returns npos and substr keeps it whole; "--a=b" becomes "--a".
    if (IsFlag(words[i])) out.push_back(words[i].substr(0, words[i].find('=')));
  }
  return out;
}

}  // namespace

Result<bool> Identity::IsTablet(VitessDB& db) {
  nlohmann::json doc;
  Error err = db.JsonRequest("/debug/vars", &doc);
  // Stored before the error check. If the request left the document untouched, the snapshot is
  // null and GetRawCmdline reports a missing cmdline.
  snapshot_ = std::move(doc);
  if (!err.ok()) return err;
  auto cmd = GetCmdline();
  if (!cmd) return cmd.error();
  const std::string& program = cmd->program;
  // The search covers the whole path, directories included, so the order of the two tests decides
  // when both names occur.
  if (program.find("vttablet") != std::string::npos) return true;
  if (program.find("vtgate") != std::string::npos) return false;
  return Errorf("cannot tell vtgate/vttablet, cmdline=%q", program);
}

Result<std::vector<std::string>> Identity::GetRawCmdline() const {
  // The const operator[] of nlohmann::json requires an existing key, so contains has to come
  // before it.
  if (!snapshot_.is_object() || !snapshot_.contains("cmdline") || snapshot_["cmdline"].is_null())
    return Error("getRawCmdline: no cmdline");
  const auto& c = snapshot_["cmdline"];
  if (!c.is_array() || c.empty()) return Error("getRawCmdline: invalid or blank cmdline");
  std::vector<std::string> out;
  out.reserve(c.size());
  for (const auto& e : c) {
    // One non-string word fails the whole list; dropping it would shift the pairing of the flags
    // and values after it.
    if (!e.is_string()) return Errorf("getRawCmdline: invalid component type %T", JsonFmtArg(e));
    out.push_back(e.get<std::string>());
  }
  if (out.empty()) return Error("getRawCmdline: empty cmdline");
  return out;
}

Result<Cmdline> Identity::GetCmdline() const {
  auto raw = GetRawCmdline();
  if (!raw) return raw.error();
  // Word 0 exists because GetRawCmdline returns an error for an empty list.
  if ((*raw)[0].empty()) return Error("getCmdline: blank processname");
  std::vector<Flag> out;
  // An index rather than a pointer, since push_back may move the elements of out.
  std::optional<size_t> pending;  // the flag waiting for its value
  for (size_t i = 1; i < raw->size(); i++) {
    const std::string& e = (*raw)[i];
    if (e == "--") {  // the end of the flags, as for the server's flag parser
      if (i + 1 < raw->size())
        log::Debugf("cmdline: %d arguments after \"--\" are not flags", raw->size() - i - 1);
      break;
    }
    if (IsFlag(e)) {
      // A new flag ends the wait of the previous one, which keeps its empty value, as a switch
      // such as "-enable_x" does.
      pending.reset();
      const size_t eq = e.find('=');
      std::string flag = e.substr(0, eq);
      const size_t dashes = flag.find_first_not_of('-');
      // "--=x" leaves only dashes and "---x" has three. Since pending was cleared above, a word
      // following either one becomes an orphan.
      if (dashes == std::string::npos || dashes > 2) {
        // The server refuses such a flag; its value must not land on another one.
        log::Debugf("ignoring cmdline flag without a name %q", flag);
        continue;
      }
      // "--flag=value" (and "-flag=value") carries its value in the same word.
      out.push_back({std::move(flag), eq == std::string::npos ? "" : e.substr(eq + 1)});
      // Only a flag without '=' waits. After "--topo_implementation=" a following "etcd2" is an
      // orphan, because the empty value was given explicitly.
      if (eq == std::string::npos) pending = out.size() - 1;
    } else if (pending) {
      out[*pending].value = e;
      pending.reset();
    } else {
      log::Debugf("orphan cmdline value %q in %s", e, DebugList(FlagNames(*raw)));
    }
  }
  return Cmdline{std::move((*raw)[0]), std::move(out)};
}

Result<std::vector<Identity::Flag>> Identity::GetFlags() const {
  auto cmdline = GetCmdline();
  if (!cmdline) return cmdline.error();
  return std::move(cmdline->flags);
}

std::string ClusterName(const std::string& description) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(description.data(), description.size(), md, &n, EVP_md5(), nullptr);
  uint64_t v = 0;
  // Folds the first eight digest bytes with the first one highest, so the number prints in digest
  // order; the zero padding of %016x keeps the length at 16.
  for (int i = 0; i < 8; i++) v = (v << 8) | md[i];
  return Sprintf("%016x", v);
}

void Identity::RegisterCluster(HostsApi& api, uint64_t host) const {
  auto flags = GetFlags();
  if (!flags) {
    log::Warnln("registerCluster:", flags.error());
    return;
  }
  auto value = [&](std::string_view name) {
    int count = 0;
    bool differing = false;
    // The lookup treats '-' and '_' in names alike, so the count spans both spellings; repeats
    // with equal values raise no warning.
    std::string v = FlagValue(*flags, name, &count, &differing);
    if (differing) {
      log::Warnf(
          "registerCluster: flag %q is given %d times with different values; the last "
          "one is used, as by the server",
          name, count);
    }
    return v;
  };
  std::string impl = value("topo_implementation"), addr = value("topo_global_server_address"),
              root = value("topo_global_root");
  // An empty value counts as missing, because the hash of a partial description would still look
  // like a valid cluster name.
  if (impl.empty() || addr.empty() || root.empty()) {
    // Flag names only: values such as passwords never reach the log.
    std::set<std::string> names;
    for (const auto& f : *flags) names.insert(f.flag);
    log::Warnf("registerCluster: cmdline incomplete; cmdline = %s",
               DebugList(std::vector<std::string>(names.begin(), names.end())));
    return;
  }
  // Order and separators are part of the hashed text: changing either would give every cluster a
  // new name.
  std::string description = impl + "," + addr + "," + root;
  std::string name = ClusterName(description);
  auto id = api.SetCluster(host, name);
  // Id 0 is a success as well and is logged as standalone; only an error result warns.
  if (!id) {
    log::Warnf("registerCluster: SetCluster(%q)(%s) failed: %v", name, description, id.error());
  } else if (*id != 0) {
    log::Printf("running on cluster %q (%s) with id %d", name, description, *id);
  } else {
    log::Printf("running standalone, cluster is %q (%s)", name, description);
  }
}

std::string Identity::SendClusterRole(HostsApi& api, uint64_t host, bool tablet) const {
  std::string role = tablet ? "vttablet" : "vtgate";
  std::string state;
  // A vtgate, or a tablet whose type is missing or not a string, reports an empty state, giving
  // "vtgate," or "vttablet,".
  if (tablet && snapshot_.is_object() && snapshot_.contains("TabletType") &&
      snapshot_["TabletType"].is_string()) {
    state = snapshot_["TabletType"].get<std::string>();
    for (auto& c : state) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  log::Printf("sending cluster role %q with state %q", role, state);
  Error err = api.PutConfig(host, {{"role", role}, {"replica-state", state}});
  if (!err.ok()) {
    log::Warnln("error updating cluster state:", err);
    return "unknown";
  }
  return role + "," + state;
}

const std::vector<std::string>& HostVarNames() {
  // Allocated once and not destroyed, so the returned reference stays valid even while other
  // statics are torn down at exit.
  static const std::vector<std::string>* names = new std::vector<std::string>(
      {"BufferSize", "BuildGitBranch", "BuildGitRev", "BuildHost", "BuildNumber", "BuildTimestamp",
       "BuildUser", "GoArch", "GoOS", "GoVersion", "GrpcVersion", "MaxFds", "MaxResultSize",
       "QueryPlanCacheCapacity", "SchemaReloadTime", "StreamBufferSize", "TabletShard",
       "TabletType", "cmdline"});
  return *names;
}

std::map<std::string, std::string> ParseHostVars(const nlohmann::json& snapshot) {
  std::map<std::string, std::string> out;
  if (!snapshot.is_object()) return out;
  for (const std::string& name : HostVarNames()) {
    auto it = snapshot.find(name);
    if (it == snapshot.end()) continue;
    const auto& v = *it;
    if (v.is_string()) {
      out[name] = v.get<std::string>();
    } else if (v.is_number()) {
      // Integers go through double too, so 1048576 becomes "1.048576e+06" while 4096 stays "4096".
      out[name] = FormatFloat(v.get<double>(), 'g', -1);
    } else if (v.is_array()) {
      try {
        // The strict handler makes dump throw on invalid UTF-8 instead of altering the text.
        out[name] = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      } catch (const nlohmann::json::exception&) {
        // A list that cannot be encoded (invalid UTF-8) is skipped.
      }
    } else {
      // Booleans, nulls and objects end here and are left out of the result; an absent variable is
      // skipped silently above.
      log::Warnf("unknown type for host var %q: %T", name, JsonFmtArg(v));
    }
  }
  return out;
}

}  // namespace nv::vitess
