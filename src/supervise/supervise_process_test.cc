// Exit paths that end a real process: the helper binary (supervise_helper.cc) is started
// for each and its exit status and output are checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace nv::supervise {
namespace {

using ::testing::HasSubstr;
using Seconds = std::chrono::duration<double>;

struct ChildResult {
  int status = -1;  // exit status, or -signal
  std::string out, err;
  Seconds elapsed{0};  // from start, or from the signal when one was sent
};

// NV_BIN_DIR when set, else the bin/ folder beside this test's tests/ folder.
std::string HelperPath() {
  if (const char* dir = std::getenv("NV_BIN_DIR")) return std::string(dir) + "/nv-supervise-helper";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "nv-supervise-helper").string();
}

// Runs the helper in `mode`; once it prints "ready", sends `signal` if given. Output is
// read until both pipes close; a generous deadline kills a hung child.
ChildResult RunHelper(const std::string& mode, std::optional<int> signal = std::nullopt) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string path = HelperPath();
  char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  auto deadline = start + std::chrono::seconds(120);
  bool sent = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "helper did not finish; killing it";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
    if (signal && !sent && r.out.find("ready\n") != std::string::npos) {
      start = std::chrono::steady_clock::now();
      ::kill(pid, *signal);
      sent = true;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.elapsed = std::chrono::steady_clock::now() - start;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
  return r;
}

TEST(SuperviseProcessTest, PanicFloodGivesUpWithStatus2) {
  ChildResult r = RunHelper("panic-flood");
  EXPECT_EQ(r.status, 2) << r.err;
  // 100 panics a second with the agent's options: 10 panics of warm-up, then 5 seconds.
  EXPECT_GE(r.elapsed, Seconds(5));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m, std::regex(R"(\npanic: giving up after (\d+) errors at [0-9.]+/sec since \d{4}-)")))
      << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_GE(std::stoi(m[1]), 11);
  EXPECT_THAT(r.err, HasSubstr("[WARN] pid["));
  EXPECT_THAT(r.err, HasSubstr("] [robustly] flood\n#0 "));
  // The stack of the task follows the give-up line.
  EXPECT_THAT(r.err.substr(m.position(0)), HasSubstr("\n#0 "));
}

TEST(SuperviseProcessTest, SigtermWithSilentBackendExitsZeroAfterTimeout) {
  ChildResult r = RunHelper("stuck-event", SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(r.elapsed, Seconds(5.4));
  EXPECT_THAT(
      r.err,
      HasSubstr("] nv-test version 1.2.3 exiting on terminated [event:timeout] [extra:clean]\n"));
}

TEST(SuperviseProcessTest, SignalsBeforeAndAfterTheStandardHandler) {
  // Before the standard handler exists, the early handler takes the signal.
  ChildResult early = RunHelper("early-signal", SIGTERM);
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_THAT(early.err, HasSubstr("] early terminated\n"));
  // Once it exists, the signal runs the orderly shutdown, whichever thread received it.
  for (int i = 0; i < 3; i++) {
    ChildResult later = RunHelper("early-then-standard", SIGTERM);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_THAT(
        later.err,
        HasSubstr("] nv-test version 1.2.3 exiting on terminated [event:sent] [extra:clean]\n"));
  }
}

TEST(SuperviseProcessTest, SelfInterruptWithPanickingCleanup) {
  ChildResult r = RunHelper("cleanup-panic");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("event for host 42: nv-test 1.2.3 stopped: signal received (interrupt)\n"));
  EXPECT_THAT(r.err, HasSubstr("EXIT CLEANUP PANIC: cleanup exploded\n#0 "));
  EXPECT_THAT(
      r.err,
      HasSubstr("] nv-test version 1.2.3 exiting on interrupt [event:sent] [extra:panic]\n"));
}

}  // namespace
}  // namespace nv::supervise
