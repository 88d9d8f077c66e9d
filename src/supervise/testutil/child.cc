/*
 * Runs one program to its end and fills a ChildResult on the way. The child runner's Read collects
 * both streams and calls back into take_steps, which matches that text against the steps and
 * signals the child; the wait status then becomes the exit code.
 */
#include "supervise/testutil/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "core/testing/child.h"

namespace nv::supervise::testutil {

std::string ProgramPath(const std::string& name) {
  if (const char* dir = std::getenv("NV_BIN_DIR")) return std::string(dir) + "/" + name;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / name).string();
}

ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<Step>& steps, std::chrono::seconds deadline) {
  ChildResult r;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  test_child::Child child;
  auto start = std::chrono::steady_clock::now();
  if (std::string failure = child.Start({.argv = argv}); !failure.empty()) {
    r.failure = failure;
    return r;
  }
  const auto take_steps = [&] {
    // Searches all output so far, so a text that arrived before an earlier step was taken still
    // counts, and one call can take several steps. steps_taken is both the count and the next
    // index.
    while (r.steps_taken < steps.size() &&
           (r.out.find(steps[r.steps_taken].when) != std::string::npos ||
            r.err.find(steps[r.steps_taken].when) != std::string::npos)) {
      start = std::chrono::steady_clock::now();
      child.Signal(steps[r.steps_taken].signal);
      r.steps_taken++;
    }
    return false;
  };
  if (!child.Read(&r.out, &r.err, deadline, take_steps)) {
    r.failure = "child did not finish; killed it";
    child.Signal(SIGKILL);
  }
  child.CloseOutput();
  const int ws = child.Wait(std::chrono::hours(1)).value_or(0);
  r.elapsed = std::chrono::steady_clock::now() - start;
  // A child ended by SIGKILL (9) gives -9, so a signal cannot be mistaken for an exit status,
  // which is 0 to 255.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
  return r;
}

}  // namespace nv::supervise::testutil
