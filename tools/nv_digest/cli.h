// The nv-digest command: option parsing into the process-wide digest settings, the escaped
// line format of statement files, and the JSON line printed for each statement.
// Not thread-safe: options are applied once, before any digest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "digest/digester.h"

namespace nv::digest::cli {

struct Options {
  bool help = false;
  bool escaped = false;
  std::vector<std::string> files;  // empty: standard input; "-" also means standard input
};

// Parses the command line (without the program name) and installs the digest settings with
// the agent's option names and defaults. Errors name the offending option.
Result<Options> ParseAndApply(const std::vector<std::string>& args);

// The usage text printed by --help.
std::string Usage();

// Appends the JSON line (with its newline) for one statement's digest.
void AppendJsonLine(const DigestView& v, std::string* out);

}  // namespace nv::digest::cli
