/*
 * Runs real shell commands through Child and checks captured output, exit codes, start errors and
 * cleanup. Most cases pass a generous 30 s deadline that only a hang would reach, while the
 * deadline test uses a silent sleeping child and short limits. Where a signal is sent, the script
 * first prints a word and the test waits for it.
 */
#include "core/testing/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace nv::test_child {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, StreamsStatusAndEnvironment) {
  Child child;
  ASSERT_EQ(child.Start({.argv = {"/bin/sh", "-c", "echo out:$V; echo err >&2; read x; exit 3"},
                         .env = std::vector<std::string>{"V=1"}}),
            "");
  std::string out, err;
  EXPECT_TRUE(child.Read(&out, &err, 30s));
  EXPECT_EQ(out, "out:1\n");
  EXPECT_EQ(err, "err\n");
  auto status = child.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 3);  // standard input was /dev/null: `read` ended at once
  EXPECT_FALSE(child.running());
}

TEST(ChildTest, SignalsAtTheirDefaultAction) {
  // An ignored signal in the test process stays ignored across exec unless reset.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  Child child;
  // exec makes sleep take over the shell's process id, so the signal reaches sleep itself.
  ASSERT_EQ(child.Start({.argv = {"/bin/sh", "-c", "echo ready; exec sleep 60"}}), "");
  EXPECT_EQ(child.ReadLine(30s), "ready");
  child.Signal(SIGINT);
  // The status is asserted only after the old SIGINT action is restored, since a failed ASSERT
  // leaves the test at once.
  auto status = child.Wait(30s);
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 128 + SIGINT);
}

TEST(ChildTest, StartFailureNamesTheProgram) {
  Child child;
  EXPECT_EQ(child.Start({.argv = {"/nonexistent/prog"}}),
            "spawn /nonexistent/prog: No such file or directory");
  EXPECT_FALSE(child.running());
  // A failed Start stores nothing in the object, so the same child can try again.
  EXPECT_EQ(child.Start({.argv = {"no-such-program-anywhere"}, .search_path = true}),
            "spawn no-such-program-anywhere: No such file or directory");
}

TEST(ChildTest, OutputToADescriptorAndPathSearch) {
  const std::string path = ::testing::TempDir() + "/child_out.txt";
  // Both streams are duplicates of one open file and share its offset, so "b" lands after "a"
  // instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Child child;
  ASSERT_EQ(
      child.Start(
          {.argv = {"sh", "-c", "echo a; echo b >&2"}, .search_path = true, .out = fd, .err = fd}),
      "");
  ::close(fd);
  auto status = child.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "a\nb\n");
}

TEST(ChildTest, DeadlineStopsReadingAndTheDestructorReaps) {
  pid_t pid = -1;
  {
    Child child;
    ASSERT_EQ(child.Start({.argv = {"/bin/sh", "-c", "exec sleep 60"}}), "");
    pid = child.pid();
    std::string out;
    // The sleeping child holds its pipes open and writes nothing, so only the deadline can end
    // this read.
    EXPECT_FALSE(child.Read(&out, nullptr, 50ms));
    EXPECT_FALSE(child.Wait(10ms).has_value());
    EXPECT_TRUE(child.running());
  }
  // Killed and reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChildTest, ReadStopsWhenAskedAfterARead) {
  Child child;
  ASSERT_EQ(child.Start({.argv = {"/bin/sh", "-c", "echo go; exec sleep 60"}}), "");
  std::string out;
  // sleep keeps both pipes open, so true can only come from the callback finding "go".
  EXPECT_TRUE(
      child.Read(&out, nullptr, 30s, [&] { return out.find("go\n") != std::string::npos; }));
  EXPECT_EQ(out, "go\n");
  child.Signal(SIGTERM);
  auto status = child.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 128 + SIGTERM);
}

}  // namespace
}  // namespace nv::test_child
