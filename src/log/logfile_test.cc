/*
 * Checks the log writer against real files in a temporary directory, with a fake clock that fixes
 * the backup stamps. The fixture gives each test a new directory and a clock at the same start
 * time, so expected backup names can be written out literally. Tests prepare files directly, write
 * through the writer and then compare directory names and file contents. Those that redirect
 * standard streams run in a child process and leave their files for the parent to read.
 */
#include "log/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2026-12-15 08:30:10 UTC: backups of this minute are stamped "20261215.0830".
const Time kStart = Time(std::chrono::seconds(1'797'323'410));

// Reads in binary so that the comparison covers the exact bytes; a file that can't be opened reads
// as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/nv-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent_7.log";
  }
  void TearDown() override {
    // The logger lets go of its output before the directory is removed, so no later log line goes
    // to a file of a finished test.
    SetOutput(nullptr);
    fs::remove_all(dir_);
  }
  // File names in the directory, without the directory.
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }
  std::shared_ptr<LogfileWriter> Open(Options o) {
    auto w = LogfileWriter::Open(path_, o, clock_);
    // The streamed message is evaluated only when the expectation fails, so error() isn't called
    // on a good result.
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w.has_value() ? *w : nullptr;
  }
  std::string dir_, path_;
  FakeClock clock_{kStart};
};

TEST_F(LogfileTest, CreatesFileWithMode0640AndAppends) {
  // The mode passed to open is reduced by the umask. 022 takes nothing from 0640, whereas an
  // inherited 077 would leave 0600 and fail the check.
  mode_t old = ::umask(022);
  WriteFile(path_, "");
  // The mode applies only when open creates the file, so the path must not exist here.
  fs::remove(path_);
  auto w = Open({});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(w->WriteBytes("one\n").ok());
  // A second writer on the same path appends rather than truncating.
  auto w2 = Open({});
  ASSERT_TRUE(w2->WriteBytes("two\n").ok());
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
}

// UseLogfile installs the writer only after a successful open, so a failure must leave the
// previous output in place.
TEST_F(LogfileTest, OpenFailureIsReturnedAndOutputUnchanged) {
  auto before = CurrentOutput();
  Error err = UseLogfile(dir_ + "/missing/agent.log", {}, clock_);
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing/agent.log: No such file or directory");
  EXPECT_EQ(CurrentOutput(), before);
}

TEST_F(LogfileTest, RotatesBeforeAWriteThatWouldPassMaxSize) {
  WriteFile(path_, std::string(60, 'a'));
  auto w = Open({.MaxSize = 100});
  EXPECT_EQ(Names(), std::set<std::string>{"agent_7.log"});  // 60 bytes fit at creation
  ASSERT_TRUE(w->WriteBytes(std::string(40, 'b')).ok());     // exactly 100: no rotation
  EXPECT_EQ(Names(), std::set<std::string>{"agent_7.log"});
  // 100 + 50 passes the limit, so the full 100 bytes move to the backup and these 50 start the new
  // file.
  ASSERT_TRUE(w->WriteBytes(std::string(50, 'c')).ok());
  EXPECT_EQ(ReadFile(path_), std::string(50, 'c'));
  EXPECT_EQ(ReadFile(path_ + ".20261215.0830"), std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(LogfileTest, RotationsWithinOneMinuteGetIndexes) {
  // Two 8-byte messages make 16, over the limit of 10, so each write after the first rotates once.
  auto w = Open({.MaxSize = 10});
  const std::string msg(8, 'm');
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(w->WriteBytes(msg).ok());
    clock_.Advance(std::chrono::seconds(10));
  }
  // Three rotations in 08:30, then one in the next minute.
  clock_.Advance(std::chrono::seconds(30));
  // The clock has moved 4 * 10 + 30 = 70 seconds, from 08:30:10 to 08:31:20, so the stamp changes
  // and the index starts again at none.
  ASSERT_TRUE(w->WriteBytes(msg).ok());
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "agent_7.log", "agent_7.log.20261215.0830", "agent_7.log.20261215.0830.1",
                         "agent_7.log.20261215.0830.2", "agent_7.log.20261215.0831"}));
}

// A new writer remembers no backup and has to take the index from the directory. The newest is 3,
// not the count of files, so the next is 4; reusing a lower number could overwrite a backup.
TEST_F(LogfileTest, RestartContinuesAfterNewestExistingBackupOfTheSameMinute) {
  WriteFile(path_ + ".20261215.0830", "old");
  WriteFile(path_ + ".20261215.0830.3", "old");
  WriteFile(path_, std::string(20, 'x'));
  // Opening doesn't rotate even though the file already holds 20 bytes; the first write does.
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w->WriteBytes("new").ok());
  EXPECT_EQ(ReadFile(path_ + ".20261215.0830.4"), std::string(20, 'x'));
}

// With a limit of 3 and three old backups, the two newest stay and the new one makes three. A
// limit of 1 removes all old ones before the rename.
TEST_F(LogfileTest, MaxBackupsPrunesOldestAndZeroKeepsAll) {
  struct Case {
    int max_backups;
    std::set<std::string> backups;
  } cases[] = {
      {3, {"agent_7.log.20261215.0830", "agent_7.log.20261215.0729", "agent_7.log.20261214.2359"}},
      {1, {"agent_7.log.20261215.0830"}},
      {0,
       {"agent_7.log.20261215.0830", "agent_7.log.20261215.0729", "agent_7.log.20261214.2359",
        "agent_7.log.20261201.0000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_backups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const char* old : {".20261201.0000", ".20261214.2359", ".20261215.0729"}) {
      WriteFile(path_ + old, "old");
    }
    // Shares the prefix but has no stamp, so pruning must neither count nor delete it. Its name is
    // erased below without a check that it was there.
    WriteFile(path_ + ".notes", "unrelated");
    WriteFile(path_, std::string(20, 'x'));
    auto w = Open({.MaxSize = 10, .MaxBackups = c.max_backups});
    ASSERT_TRUE(w->WriteBytes("new").ok());
    auto names = Names();
    names.erase("agent_7.log");
    names.erase("agent_7.log.notes");
    EXPECT_EQ(names, c.backups);
  }
}

TEST_F(LogfileTest, ListBackupsFiltersAndSortsNewestFirst) {
  // The bad names fail at different steps: ".gz" and the seven-digit date at the glob, the "x"
  // index, the five-digit time and the trailing dot at the pattern, and the twenty-digit index at
  // number parsing.
  for (const char* n : {".20261215.0830", ".20261215.0830.2", ".20261215.0830.10", ".20261216.0001",
                        ".20261215.0830.x", ".2026121.0830", ".20261215.08301", ".20261215.0830.",
                        ".20261215.0830.99999999999999999999", ".gz"}) {
    WriteFile(path_ + n, "");
  }
  // A valid stamp on another base name must not be listed.
  WriteFile(dir_ + "/other.log.20261215.0830", "");
  EXPECT_THAT(ListBackups(path_),
              ElementsAre(BackupInfo{"20261216.0001", 0}, BackupInfo{"20261215.0830", 10},
                          BackupInfo{"20261215.0830", 2}, BackupInfo{"20261215.0830", 0}));
  EXPECT_TRUE(ListBackups(dir_ + "/nodir/x.log").empty());
}

// Either change leaves nothing at the path, so the status call before the second write fails and
// the file is created anew.
TEST_F(LogfileTest, ReopensAfterOutsideDeleteOrRename) {
  struct Case {
    const char* name;
    bool rename;
  } cases[] = {{"delete", false}, {"rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto w = Open({});
    ASSERT_TRUE(w->WriteBytes("before\n").ok());
    if (c.rename) {
      fs::rename(path_, path_ + ".moved");
    } else {
      fs::remove(path_);
    }
    ASSERT_TRUE(w->WriteBytes("after\n").ok());
    EXPECT_EQ(ReadFile(path_), "after\n");
    if (c.rename) {
      // The renamed file must not receive "after", which would happen if the writer kept its old
      // descriptor.
      EXPECT_EQ(ReadFile(path_ + ".moved"), "before\n");
    }
  }
}

TEST_F(LogfileTest, UseLogfileWritesLogLines) {
  ASSERT_TRUE(UseLogfile(path_, {}, clock_).ok());
  Printf("started %s", "ok");
  // Drops the logger's hold on the writer before the file is read.
  SetOutput(nullptr);
  EXPECT_TRUE(std::regex_match(
      ReadFile(path_), std::regex(R"(\d+/\d+/\d+ \d+:\d+:\d+ \[INFO\] pid\[\d+\] started ok\n)")));
}

TEST_F(LogfileTest, CapturedStandardStreamsLandInTheFile) {
  // The capture rewires descriptors 1 and 2 of the whole process, so it runs in a child.
  EXPECT_EXIT(
      {
        if (!UseLogfile(path_, {.CaptureStderr = true, .CaptureStdout = true}, clock_).ok()) _exit(3);
        std::fputs("to stderr\n", stderr);
        std::fflush(stderr);
        std::fputs("to stdout\n", stdout);
        std::fflush(stdout);
        // A re-opened file takes the descriptors over too.
        fs::rename(path_, path_ + ".old");
        Warnln("after rename");
        std::fputs("stderr again\n", stderr);
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The rename itself doesn't move the descriptors, so the old file ends with what was printed
  // before it.
  EXPECT_EQ(ReadFile(path_ + ".old"), "to stderr\nto stdout\n");
  // The warning's write re-opens the path and redirects both streams, which is why the later
  // stderr text lands here after it.
  EXPECT_THAT(ReadFile(path_), ::testing::MatchesRegex(".*WARN.*after rename\nstderr again\n"));
}

// With only standard output captured, stderr must still reach the death test's own capture, where
// the last argument looks for it.
TEST_F(LogfileTest, CaptureFlagsAreIndependent) {
  EXPECT_EXIT(
      {
        if (!UseLogfile(path_, {.CaptureStdout = true}, clock_).ok()) _exit(3);
        std::fputs("to stdout\n", stdout);
        std::fflush(stdout);
        std::fputs("to stderr\n", stderr);
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "to stderr");
  EXPECT_EQ(ReadFile(path_), "to stdout\n");
}

}  // namespace
}  // namespace nv::log
