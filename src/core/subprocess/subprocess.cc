#include "core/subprocess/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/gofmt.h"
#include "core/result.h"

extern char** environ;

namespace nv::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

// One pipe end being read into a bounded buffer.
struct Sink {
  int fd = -1;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  size_t limit = 0;

  // Reads what is there; false at the end of the stream (or on an error).
  bool ReadSome() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        size_t room = limit > text->size() ? limit - text->size() : 0;
        size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        text->append(buf, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        if (static_cast<size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A descriptor that becomes readable when the child exits, or -1 where the kernel has none.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Whether the child has exited, without reaping it (its process id, and so its group id,
// stays reserved until it is reaped).
bool Exited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : Sprintf("signal %d", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A started program: its process id (also its group id) and the read ends of its pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;  // -1 when standard error is not captured
};

// Starts argv[0] in a process group of its own with default signal handling, standard input
// on /dev/null, standard output on a pipe, and standard error on a pipe or /dev/null.
// Errors: "fork/exec <path>: <reason>".
Result<Child> Spawn(const std::vector<std::string>& argv, bool capture_stderr) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    Error err = Errorf("fork/exec %s: %s", argv[0], std::strerror(errno));
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return err;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (so that the whole tree can be killed) and default signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  int rc = ::posix_spawn(&child.pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return Errorf("fork/exec %s: %s", argv[0], std::strerror(rc));
  }
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

// Reads the pipes into the sinks until the program exits (then takes what is left in them;
// descendants that still hold them are not waited for) or the deadline passes. Returns whether
// the deadline passed first.
bool ReadUntilExit(pid_t pid, Sink (&sinks)[2], Clock::time_point deadline) {
  for (auto& s : sinks)
    if (s.fd >= 0) SetNonBlocking(s.fd);
  const int pidfd = PidFd(pid);
  bool timed_out = false;
  for (;;) {
    if (Exited(pid)) {
      for (auto& s : sinks)
        if (s.fd >= 0) (void)s.ReadSome();
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    Sink* which[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    for (auto& s : sinks) {
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      which[n++] = &s;
    }
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a process descriptor the child's end is noticed by polling every 10 ms.
    int timeout = pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(left < 10 ? left : 10);
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; i++) {
      if (which[i] && fds[i].revents) {
        if (!which[i]->ReadSome()) which[i]->Close();
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return timed_out;
}

// The run's error from its wait status, as Go words it; a run past its deadline reads
// "context deadline exceeded (<how it ended>)".
Error RunError(int status, bool timed_out) {
  Error run_error;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) run_error = Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run_error = Error("signal: " + SignalName(WTERMSIG(status)));
  }
  if (!timed_out) return run_error;
  if (run_error.ok()) run_error = Error("signal: killed");
  return Errorf("%s (%v)", kDeadlineExceeded, run_error);
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const Options& options) {
  Outcome result;
  if (argv.empty() || argv[0].empty()) {
    result.error = Error("exec: no command");
    return result;
  }
  const auto deadline = Clock::now() + options.deadline;
  Result<Child> child = Spawn(argv, options.capture_stderr);
  if (!child) {
    result.error = child.error();
    return result;
  }
  Sink sinks[2] = {{child->out, &result.out, &result.out_truncated, options.max_stdout},
                   {child->err, &result.err, &result.err_truncated, options.max_stderr}};
  result.timed_out = ReadUntilExit(child->pid, sinks, deadline);

  // The program's own process id names the group; it stays reserved until the reaping below,
  // so the signal cannot reach an unrelated group. A group that is already empty is fine.
  ::kill(-child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (auto& s : sinks) s.Close();
  result.error = RunError(status, result.timed_out);
  return result;
}

}  // namespace nv::subprocess
