// Test helper: a program started in the background with its standard output and error going
// to one file, so that a test can wait for what it wrote, signal it and collect its exit
// status. The process is killed when the object is destroyed. Built on the tests' one child
// runner (core/testing/child.h). Tests only; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/child.h"

namespace nv::vitess::testutil {

using std::chrono::milliseconds;

class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned();

  // Starts argv[0] (a path) with exactly `env`; output goes to `output_path`.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& output_path);

  // What the process wrote so far.
  std::string Output() const;
  // Waits until the output satisfies `ready`; false at the deadline or when the process ended
  // without satisfying it.
  bool WaitOutput(const std::function<bool(const std::string&)>& ready,
                  milliseconds deadline = std::chrono::seconds(30));
  bool WaitContains(const std::string& text, milliseconds deadline = std::chrono::seconds(30));

  void Signal(int sig);
  // The exit status (128 + signal when killed by one), or none at the deadline.
  std::optional<int> Wait(milliseconds deadline);
  pid_t pid() const { return child_.pid(); }

 private:
  ::nv::test_child::Child child_;
  std::string output_path_;
};

// The "PORT <n>" number a stand-in printed, or 0.
int PrintedPort(const std::string& output);

// Where tests find the source tree (NV_SOURCE_DIR, else ".") and the built programs
// (NV_BIN_DIR, else "build/bin"), and the Python that runs the stand-ins.
std::string SourceDir();
std::string BinDir();
std::string Python();

}  // namespace nv::vitess::testutil
