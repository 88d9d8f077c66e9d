// Database credentials from the local credentials file: entries keyed by host and port ("*"
// for any), looked up by the best match, plus the helpers that show credentials without
// their secrets (descriptions, the masked DSN). Plain values; thread-compatible.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace nv::runtime {

// A credential map: "user", "pass", "host", "port", "db", "root", "source", "source_db", ...
using Credentials = std::map<std::string, std::string>;

// Where a set of credentials applies; either member may be "*" (any).
struct HostPort {
  std::string host;
  std::string port;
  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

class CredsContainer {
 public:
  CredsContainer() = default;
  explicit CredsContainer(std::map<HostPort, Credentials> credentials)
      : credentials_(std::move(credentials)) {}

  // A copy of the best-matching entry, or none. An entry matches when its host equals `host`
  // or either is "*", and likewise for the port; the entry that needs "*" the fewest times
  // wins. An empty host and port find only a catch-all entry.
  std::optional<Credentials> GetCredsForHostPort(std::string_view host,
                                                 std::string_view port) const;
  // Number of entries.
  size_t Len() const { return credentials_.size(); }
  // The entries in a debugging form, with values: never log it.
  std::string String() const;

 private:
  std::map<HostPort, Credentials> credentials_;
};

// Splits "host:port" at its last ':' and trims both parts. Errors: "unexpected ','",
// "expected ':'" (no ':', or at the first or last position) and "extra spaces" (a part is
// empty once trimmed).
Error GetHostPortFromBinding(std::string_view binding, std::string& host, std::string& port);

// Loads the credentials file at `path`. An empty path, or a file holding only white space,
// gives an empty container. One JSON object of texts becomes the catch-all entry "*:*"; an
// object of such objects keyed by "host:port" gives one entry each. On error the container
// is returned instead.
Result<CredsContainer> NewCredsContainer(const std::string& path);

// "(key1,key2*,...)": the sorted keys, "*" marking an empty value. Never shows a value.
std::string DescribeCredentials(const Credentials& credentials);

// "user:pass@host:port/db"; with `mask` the password shows as "****" when set, "***" when
// empty.
std::string LoggingDSN(const Credentials& credentials, bool mask);

// A copy with "pass" replaced by "****" when set or "***" when empty (or absent).
Credentials MaskPassword(Credentials credentials);

}  // namespace nv::runtime
