// The server's command line in command-line order, and the flag lookup shared by the identity
// and the explainer. A flag is found whatever the spelling the server's release and its
// operator used: "-flag value", "--flag value", "--flag=value", "-flag=value", and hyphens or
// underscores inside the name ("--topo-implementation" for "topo_implementation"). Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nv::vitess {

// One flag of the command line as written ("-port", "--topo-global-root"), with its value.
struct CmdlineFlag {
  std::string flag;   // without any "=value"
  std::string value;  // possibly empty

  // Leading dashes of the spelling: 1 or 2.
  int dashes() const;
  // Whether the name is written with hyphens ("topo-implementation").
  bool hyphenated() const;
};

// The server's command line: the program path and the flags in command-line order (a flag
// given twice appears twice).
struct Cmdline {
  std::string program;
  std::vector<CmdlineFlag> flags;
};

// The occurrence of the flag `name` (given without dashes, in either spelling) that the server
// uses: the last one on the command line, whatever its spelling, as in the server's own flag
// parsing. `count` (optional) receives the number of occurrences and `differing` whether their
// values disagree. Null when absent; points into `flags`.
const CmdlineFlag* FindFlag(const std::vector<CmdlineFlag>& flags, std::string_view name,
                            int* count = nullptr, bool* differing = nullptr);

// The value of FindFlag's occurrence; "" when absent.
std::string FlagValue(const std::vector<CmdlineFlag>& flags, std::string_view name,
                      int* count = nullptr, bool* differing = nullptr);

// The value of FindFlag's occurrence, possibly empty; the error "<name> not found in cmdline"
// when the command line does not carry the flag.
Result<std::string> GetCmdVariable(const std::vector<CmdlineFlag>& flags, std::string_view name);

}  // namespace nv::vitess
