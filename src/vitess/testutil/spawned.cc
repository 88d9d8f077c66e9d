#include "vitess/testutil/spawned.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace nv::vitess::testutil {

Spawned::~Spawned() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Spawned::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& output_path) {
  output_path_ = output_path;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // The test binary may block signals in its threads; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fd);
  return pid_ > 0;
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
    bool ended = status_.has_value();
    if (!ended) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (ended || std::chrono::steady_clock::now() > end) return ready(Output());
    std::this_thread::sleep_for(milliseconds(50));
  }
}

bool Spawned::WaitContains(const std::string& text, milliseconds deadline) {
  return WaitOutput([&](const std::string& out) { return out.find(text) != std::string::npos; },
                    deadline);
}

void Spawned::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Spawned::Wait(milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int st = 0;
    pid_t got = waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (got < 0 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return status_;
}

int PrintedPort(const std::string& output) {
  auto at = output.find("PORT ");
  if (at == std::string::npos) return 0;
  return std::atoi(output.c_str() + at + 5);
}

}  // namespace nv::vitess::testutil
