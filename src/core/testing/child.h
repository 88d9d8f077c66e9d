// Test helper: the one way tests start a program as a child process. The child gets standard
// input from /dev/null, no blocked signal and every signal at its default action; its standard
// output and error go to pipes this object reads, to a descriptor given, or stay this
// process's. The destructor kills (SIGKILL) and reaps a child still running, so no test leaves
// one behind. Tests only; not thread-safe.
//
//   nv::test_child::Child child;
//   ASSERT_EQ(child.Start({.argv = {path, "--flag"}}), "");
//   std::string out, err;
//   child.Read(&out, &err, std::chrono::seconds(30));  // until both pipes close
//   std::optional<int> status = child.Wait(std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nv::test_child {

// Where an output stream of the child goes: kPipe (read through this object), kInherit (this
// process's stream) or any open descriptor (dup'ed; the caller keeps its own).
inline constexpr int kPipe = -1;
inline constexpr int kInherit = -2;

struct Options {
  std::vector<std::string> argv = {};  // argv[0]: the program's path (or name, with search_path)
  // The whole environment of the child; none: this process's.
  std::optional<std::vector<std::string>> env = std::nullopt;
  bool search_path = false;  // look argv[0] up in PATH
  int out = kPipe;
  int err = kPipe;
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the program. Empty on success, else "spawn <argv[0]>: <reason>".
  std::string Start(const Options& options);

  // Reads the output pipes until both closed (true) or the deadline passed (false). Data goes
  // to *out and *err (either may be null when that stream is not a pipe); after each read,
  // `after_read` (when given) runs and returning true stops the reading early (true).
  bool Read(std::string* out, std::string* err, std::chrono::milliseconds deadline,
            const std::function<bool()>& after_read = {});

  // The next line of standard output without its newline; none at the end of the output or
  // at the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline);

  // Waits until the child ended: its wait status (as from waitpid), or none at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline);
  // The wait status if the child already ended, without waiting.
  std::optional<int> Poll();

  // Sends a signal while the child runs.
  void Signal(int sig);
  // Closes the output pipes (a child writing more gets SIGPIPE).
  void CloseOutput();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string line_buffer_;
};

// Exit status, or 128 + the signal that ended it.
int ExitCode(int wait_status);

}  // namespace nv::test_child
