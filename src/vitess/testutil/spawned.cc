/*
 * Runs a child process with its output sent to a file, and follows its progress by rereading that
 * file. Start comes first, as it records the path Output reads. The waits poll both text and
 * child, so an early exit ends them before the deadline.
 */
#include "vitess/testutil/spawned.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nv::vitess::testutil {

Spawned::~Spawned() = default;

bool Spawned::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& output_path) {
  output_path_ = output_path;
  const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Both streams share one descriptor and so one file offset: they interleave instead of
  // overwriting each other.
  const std::string failure = child_.Start({.argv = argv, .env = env, .out = fd, .err = fd});
  ::close(fd);
  return failure.empty();
}

std::string Spawned::Output() const {
  std::ifstream in(output_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Spawned::WaitOutput(const std::function<bool(const std::string&)>& ready,
                         milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (ready(Output())) return true;
    const bool ended = child_.Poll().has_value();
    // The exit check precedes this last read, so text written just before the child ended still
    // counts.
    if (ended || std::chrono::steady_clock::now() > end) return ready(Output());
    std::this_thread::sleep_for(milliseconds(50));
  }
}

bool Spawned::WaitContains(const std::string& text, milliseconds deadline) {
  return WaitOutput([&](const std::string& out) { return out.find(text) != std::string::npos; },
                    deadline);
}

void Spawned::Signal(int sig) { child_.Signal(sig); }

std::optional<int> Spawned::Wait(milliseconds deadline) {
  auto status = child_.Wait(deadline);
  if (!status) return std::nullopt;
  return ::nv::test_child::ExitCode(*status);
}

std::string SourceDir() {
  const char* d = std::getenv("NV_SOURCE_DIR");
  return d ? d : ".";
}

std::string BinDir() {
  const char* d = std::getenv("NV_BIN_DIR");
  return d ? d : "build/bin";
}

std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int PrintedPort(const std::string& output) {
  auto at = output.find("PORT ");
  if (at == std::string::npos) return 0;
  // Skips the five characters of "PORT ": "PORT 8080" gives 8080, and text without digits there
  // gives 0.
  return std::atoi(output.c_str() + at + 5);
}

}  // namespace nv::vitess::testutil
