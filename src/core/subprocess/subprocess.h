// Runs a program with arguments (never through a shell), a deadline and bounded capture of its
// standard output and standard error. The program runs in a process group of its own; when
// the deadline passes, or when the program has exited, the whole group is killed, and the
// program is always reaped, so no run leaves a zombie or a surviving descendant behind.
// Thread-safe: each call owns its pipes and its child.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace nv::subprocess {

// The error text of a run whose deadline passed, as a context-aware runner reports it.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

struct Options {
  std::chrono::milliseconds deadline{3000};
  // Bytes kept of each stream; more is read and discarded, and the stream is flagged.
  size_t max_stdout = size_t{1} << 20;
  size_t max_stderr = size_t{64} << 10;
  // Whether standard error is captured; otherwise it goes to /dev/null.
  bool capture_stderr = true;
};

struct Outcome {
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  // 0 on success. Otherwise: "fork/exec <path>: <reason>" when the program could not be
  // started, "exit status N", "signal: <name>", or for a run past its deadline
  // "context deadline exceeded (signal: killed)".
  Error error;
};

// Runs argv[0] (a path; not searched in PATH) with argv[1..] and the agent's environment.
// Standard input is /dev/null. Blocks until the program ended or was killed.
Outcome Run(const std::vector<std::string>& argv, const Options& options);

}  // namespace nv::subprocess
