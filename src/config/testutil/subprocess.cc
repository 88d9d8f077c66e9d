/*
 * Starts child programs for tests, either running one to its end with its output captured or
 * keeping one alive to be read by line, and prepares their environment and files. A failed start
 * throws std::runtime_error.
 */
#include "config/testutil/subprocess.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/testing/child.h"

extern char** environ;

namespace nv::config::testutil {

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds deadline) {
  test_child::Child child;
  if (std::string failure = child.Start({.argv = argv, .env = env}); !failure.empty()) {
    throw std::runtime_error(failure);
  }
  RunResult r;
  if (!child.Read(&r.out, &r.err, deadline)) {
    r.timed_out = true;
    // The child must be killed before the wait below, which could otherwise block for up to an
    // hour.
    child.Signal(SIGKILL);
  }
  child.CloseOutput();
  r.status = test_child::ExitCode(child.Wait(std::chrono::hours(1)).value_or(-1));
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : child_(std::make_unique<test_child::Child>()) {
  // The stand-in's diagnostics go to the test's own standard error.
  if (std::string failure = child_->Start({.argv = argv, .env = env, .err = test_child::kInherit});
      !failure.empty()) {
    throw std::runtime_error(failure);
  }
}

// Sends SIGTERM, which the child may handle, then waits up to an hour for it to end.
Process::~Process() {
  child_->Signal(SIGTERM);
  (void)child_->Wait(std::chrono::hours(1));
}

pid_t Process::pid() const { return child_->pid(); }

std::string Process::ReadLine(std::chrono::milliseconds deadline) {
  // A blank output line also gives "", so callers can't tell it from the end or a timeout.
  return child_->ReadLine(deadline).value_or("");
}

std::vector<std::string> Environ(const std::vector<std::string>& set,
                                 const std::vector<std::string>& drop_prefixes) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; e++) {
    std::string entry = *e;
    bool drop = false;
    for (const auto& p : drop_prefixes) drop = drop || entry.starts_with(p);
    // Whole names are compared: setting "PATH=/x" replaces "PATH=/bin" but keeps "PATHEXT=y".
    for (const auto& s : set) drop = drop || name_of(s) == name_of(entry);
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nv-config-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so tmpl then holds the real path. The
  // directory is left for the caller to remove.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace nv::config::testutil
