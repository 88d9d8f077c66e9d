// Test helper: runs one of the project's programs as a child process, sends it signals when
// its output shows given texts, and collects its exit status and both output streams. Built on
// the tests' one child runner (core/testing/child.h). Tests only; not thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nv::supervise::testutil {

using Seconds = std::chrono::duration<double>;

// A signal to send once the child's output (either stream) contains the text; steps are
// taken in order.
struct Step {
  std::string when;
  int signal;
};

struct ChildResult {
  int status = -1;  // exit status, or -signal
  std::string out, err;
  Seconds elapsed{0};  // from the start, or from the last step taken
  size_t steps_taken = 0;
  std::string failure;  // why the run itself failed (spawn error, deadline), else empty
};

// The program `name` in NV_BIN_DIR when set, else in the bin/ folder beside this test's
// tests/ folder.
std::string ProgramPath(const std::string& name);

// Runs the program (with this process's environment and no signal blocked), takes the steps
// and reads its output until both streams close; the deadline kills a hung child.
ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<Step>& steps = {},
                     std::chrono::seconds deadline = std::chrono::seconds(120));

}  // namespace nv::supervise::testutil
