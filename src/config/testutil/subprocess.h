// Test helper: runs a program with a given environment and collects its output and exit
// status, or keeps a long-running stand-in alive and reads its first output line. Built on
// the tests' one child runner (core/testing/child.h). Tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nv::test_child {
class Child;
}

namespace nv::config::testutil {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] (a path) with exactly `env` as its environment. Blocks until it exits or
// the deadline passes (then it is killed).
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A background process whose standard output is read line by line.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output (without the newline); empty on end or deadline.
  std::string ReadLine(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  pid_t pid() const;

 private:
  std::unique_ptr<test_child::Child> child_;
};

// The environment of this process with the given entries added or replaced and every
// entry whose name starts with one of `drop_prefixes` removed.
std::vector<std::string> Environ(const std::vector<std::string>& set,
                                 const std::vector<std::string>& drop_prefixes = {});

// A path in a fresh private temporary directory.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& text);

}  // namespace nv::config::testutil
