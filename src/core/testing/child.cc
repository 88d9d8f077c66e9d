/*
 * Spawns a program with its output on pipes, drains them under a deadline and reaps the process.
 * Start stores the process id and the pipes' read ends; Read and ReadLine consume those ends and
 * set each to -1 once it ends, which later calls take as closed. Poll records the wait status, and
 * Wait repeats it. Once a status is recorded, Signal and the destructor leave the process id
 * alone, since the kernel may reuse it. Bytes ReadLine has buffered are not seen by Read.
 */
#include "core/testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace nv::test_child {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The pointers borrow from v, so v must stay alive and unchanged until the spawn call returns. The
// final null ends the array, as exec expects.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are dropped:
// 0.7 ms left gives 0, which callers treat as the deadline.
int MillisLeft(SteadyClock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  CloseOutput();
}

std::string Child::Start(const Options& options) {
  if (options.argv.empty()) return "spawn: no program";
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if ((options.out == kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == kPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Copied before the closes below, which may change errno.
    const std::string reason = std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return "spawn " + options.argv[0] + ": pipe: " + reason;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // kInherit stays negative and so gets no dup2, leaving the child this process's stream. With out
  // = kPipe and err = 7, the pipe's write end goes onto 1 and descriptor 7 onto 2.
  const int targets[2] = {options.out == kPipe ? out_pipe[1] : options.out,
                          options.err == kPipe ? err_pipe[1] : options.err};
  for (int i = 0; i < 2; i++) {
    if (targets[i] >= 0) posix_spawn_file_actions_adddup2(&fa, targets[i], i + 1);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = CStrings(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);
  char** env = options.env ? envp.data() : environ;
  pid_t pid = -1;
  const int rc = options.search_path ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env)
                                     : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While this process holds a write end, the pipe never reports its end and Read would run to its
  // deadline.
  CloseFd(&out_pipe[1]);
  CloseFd(&err_pipe[1]);
  if (rc != 0) {
    CloseFd(&out_pipe[0]);
    CloseFd(&err_pipe[0]);
    return "spawn " + options.argv[0] + ": " + std::strerror(rc);
  }
  pid_ = pid;
  status_.reset();
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  line_buffer_.clear();
  return "";
}

bool Child::Read(std::string* out, std::string* err, std::chrono::milliseconds deadline,
                 const std::function<bool()>& after_read) {
  const auto end = SteadyClock::now() + deadline;
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {out, err};
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const int left = MillisLeft(end);
    if (left == 0) return false;
    // poll skips negative descriptors, so a closed stream keeps its slot and i still matches fds
    // and sinks.
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, left);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      // One read per readiness report: the descriptor is blocking, so a second read could hang
      // past the deadline.
      const ssize_t k = ::read(p[i].fd, buf, sizeof buf);
      if (k > 0) {
        if (sinks[i] != nullptr) sinks[i]->append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        CloseFd(fds[i]);
      }
    }
    if (after_read && after_read()) return true;
  }
  return true;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds deadline) {
  const auto end = SteadyClock::now() + deadline;
  for (;;) {
    // Buffered lines come first, even after the pipe closed: "a\nb" returns "a" and keeps "b". A
    // last piece without a newline is never returned.
    if (auto nl = line_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = line_buffer_.substr(0, nl);
      line_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const int left = MillisLeft(end);
    if (left == 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, left);
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t k = ::read(out_fd_, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      CloseFd(&out_fd_);
      return std::nullopt;
    }
    line_buffer_.append(buf, static_cast<size_t>(k));
  }
}

std::optional<int> Child::Poll() {
  // A reaped child cannot be waited for again, so the first status is kept and returned from then
  // on.
  if (pid_ <= 0 || status_) return status_;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
  return status_;
}

std::optional<int> Child::Wait(std::chrono::milliseconds deadline) {
  const auto end = SteadyClock::now() + deadline;
  // Poll runs before the deadline check, so even a zero deadline notices a child that has already
  // ended.
  while (!Poll() && pid_ > 0) {
    if (SteadyClock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Child::Signal(int sig) {
  // The check also covers a child never started: kill with -1 would signal every process it may.
  if (running()) ::kill(pid_, sig);
}

void Child::CloseOutput() {
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
}

// Exit 3 gives 3; death by SIGTERM (15) gives 143.
int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace nv::test_child
