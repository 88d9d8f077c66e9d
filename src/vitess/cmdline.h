// Flag lookup in the server's command-line map (Identity::GetCmdline), whatever the spelling
// the server's release and its operator used: "-flag value", "--flag value", "--flag=value",
// "-flag=value", and hyphens or underscores inside the name ("--topo-implementation" for
// "topo_implementation"). Pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::vitess {

// A flag found in a command-line map: the key as written there and the flag's value.
struct FlagMatch {
  std::string key;    // e.g. "--topo-implementation" or "-topo_implementation=etcd2"
  std::string value;  // possibly empty
  // Leading dashes of the spelling found: 1 or 2.
  int dashes() const;
  // Whether the name was written with hyphens ("topo-implementation").
  bool hyphenated() const;
};

// The name's spelling-independent form: leading dashes and any "=value" dropped, "-" read as
// "_".
std::string FlagName(std::string_view key);

// The flag `name` (given without dashes, in either spelling). A key with "=" carries its value
// after the "="; otherwise the map's value is used. When several spellings are present, the
// one with a non-empty value wins, then the first in key order. None when absent.
std::optional<FlagMatch> FindFlag(const std::map<std::string, std::string>& cmdline,
                                  std::string_view name);

// The value of the flag `name`, possibly empty; the error "<name> not found in cmdline" when
// the command line does not carry it.
Result<std::string> GetCmdVariable(const std::map<std::string, std::string>& cmdline,
                                   std::string_view name);

}  // namespace nv::vitess
