#include "core/subprocess/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nv::subprocess {
namespace {

// A temporary directory holding small shell scripts, removed with its contents at the end.
class Scripts {
 public:
  Scripts() {
    char tmpl[] = "/tmp/nv_subprocess_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scripts() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

// Whether the process still runs (a zombie left to another parent does not).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(SubprocessTest, ArgumentsAndStreamsAreKeptApart) {
  Scripts s;
  // Arguments reach the program as they are: no shell splits or expands them.
  std::string prog = s.Write("args", R"(for a in "$@"; do printf '[%s]' "$a"; done
echo err-text >&2
)");
  Outcome o = subprocess::Run({prog, "a b", "$HOME", "*", ""}, Options{});
  EXPECT_TRUE(o.error.ok()) << o.error.message();
  EXPECT_EQ(o.out, "[a b][$HOME][*][]");
  EXPECT_EQ(o.err, "err-text\n");
  EXPECT_FALSE(o.timed_out);

  Options no_err;
  no_err.capture_stderr = false;
  o = subprocess::Run({prog, "x"}, no_err);
  EXPECT_EQ(o.out, "[x]");
  EXPECT_EQ(o.err, "");
}

TEST(SubprocessTest, FailuresGiveTheirTexts) {
  Scripts s;
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"exit3", "echo partial; exit 3\n", "exit status 3"},
      {"killed", "kill -TERM $$\n", "signal: terminated"},
      {"ok", "exit 0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = subprocess::Run({s.Write(c.name, c.body)}, Options{});
    EXPECT_EQ(o.error.ok(), c.error.empty());
    EXPECT_EQ(o.error.message(), c.error);
  }
  Outcome missing = subprocess::Run({s.Path("absent")}, Options{});
  EXPECT_EQ(missing.error.message(),
            "fork/exec " + s.Path("absent") + ": No such file or directory");
}

TEST(SubprocessTest, OutputIsBoundedAndTheRestDiscarded) {
  Scripts s;
  // Four MiB on each stream: the program is never blocked on a full pipe, the agent keeps
  // only the bound.
  std::string prog = s.Write("flood", R"(head -c 4194304 /dev/zero | tr '\0' o
head -c 4194304 /dev/zero | tr '\0' e >&2
echo done >&2
)");
  Options opt;
  opt.max_stdout = 1000;
  opt.max_stderr = 10;
  opt.deadline = std::chrono::seconds(20);
  Outcome o = subprocess::Run({prog}, opt);
  EXPECT_TRUE(o.error.ok()) << o.error.message();
  EXPECT_EQ(o.out, std::string(1000, 'o'));
  EXPECT_EQ(o.err, std::string(10, 'e'));
  EXPECT_TRUE(o.out_truncated);
  EXPECT_TRUE(o.err_truncated);

  o = subprocess::Run({s.Write("small", "printf abc\n")}, opt);
  EXPECT_EQ(o.out, "abc");
  EXPECT_FALSE(o.out_truncated);
}

TEST(SubprocessTest, DeadlineKillsTheWholeGroup) {
  Scripts s;
  // The program starts a grandchild that would outlive it, records both process ids and
  // hangs; output written before the deadline is kept.
  std::string pids = s.Path("pids");
  std::string prog =
      s.Write("hang", "sleep 600 &\necho $! > '" + pids + ".tmp'\necho $$ >> '" + pids +
                          ".tmp'\nmv '" + pids + ".tmp' '" + pids + "'\necho started\nwait\n");
  Options opt;
  opt.deadline = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  Outcome o = subprocess::Run({prog}, opt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.error.message(), "context deadline exceeded (signal: killed)");
  EXPECT_EQ(o.out, "started\n");
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(10));

  std::istringstream in(s.Read("pids"));
  pid_t grandchild = 0, child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  // The child is reaped (no zombie of ours); the grandchild got the same kill. Its reaping
  // falls to whoever adopted it, so it may linger briefly as a zombie there.
  EXPECT_FALSE(Running(child));
  for (int i = 0; i < 200 && Running(grandchild); i++) ::usleep(10000);
  EXPECT_FALSE(Running(grandchild));
}

TEST(SubprocessTest, DescendantsDoNotOutliveAFinishedRun) {
  Scripts s;
  // The program ends at once but leaves a child holding its output pipe: the run ends with
  // the program, and the leftover is killed.
  std::string pids = s.Path("pids");
  std::string prog = s.Write("fork", "sleep 600 &\necho $! > '" + pids + "'\necho out\n");
  Options opt;
  opt.deadline = std::chrono::seconds(20);
  auto start = std::chrono::steady_clock::now();
  Outcome o = subprocess::Run({prog}, opt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(o.error.ok()) << o.error.message();
  EXPECT_EQ(o.out, "out\n");
  pid_t left = std::atoi(s.Read("pids").c_str());
  ASSERT_GT(left, 0);
  for (int i = 0; i < 200 && Running(left); i++) ::usleep(10000);
  EXPECT_FALSE(Running(left));
}

}  // namespace
}  // namespace nv::subprocess
