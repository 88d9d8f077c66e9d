/*
 * Tests the logger by swapping in an output that records lines, then comparing them whole: level
 * clamping, prefixes, the time and source headers and the raw logger. The fatal functions end the
 * process, so they run in death-test children that write to standard error instead. Level and
 * output are process-wide, which is why the fixture sets both before each test and restores them
 * afterwards.
 */
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stores each line instead of writing it. The constructor argument decides whether the logger adds
// the date and time, so most tests can switch it off and compare exact text.
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(bool time_header = true) : time_header_(time_header) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  bool WantsTimeHeader() const override { return time_header_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  bool time_header_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test starts at the default level with a capturing output and leaves standard error
// in place for the next one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    out_ = std::make_shared<CaptureOutput>(false);
    SetOutput(out_);
  }
  void TearDown() override {
    // Null puts standard error back and drops the logger's reference to the capturing output.
    SetOutput(nullptr);
    SetLevel(kInfo);
  }
  std::string Pid() { return std::to_string(::getpid()); }
  std::shared_ptr<CaptureOutput> out_;
};

TEST_F(LogTest, SetLevelClampsAndSwitchesSourceHeader) {
  struct Case {
    int set;
    int stored;
    bool source;
  } cases[] = {
      {-1, kDisabled, false}, {0, kDisabled, false}, {3, kWarn, false}, {4, kInfo, false},
      {6, kDebug, false},     {7, kDebug, true},     {9, kDebug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(kSource);  // the header must also be switched off again
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored);
    EXPECT_EQ(SourceHeader(), c.source);
  }
}

TEST_F(LogTest, PrefixFollowsConfiguredLevelNotMessageLevel) {
  const std::string pid = Pid();
  SetLevel(kInfo);
  Warnf("disk %s", "full");
  Printf("hello %d", 3);
  Println("a", 1, Error("boom"));
  Debugln("hidden at INFO");
  // From here the pid disappears, although the next message is a warning just like the first one.
  SetLevel(kWarn);
  Warnln("no pid");
  Printf("hidden at WARN");
  SetLevel(kDebug);
  // The newline already in the message must not be doubled.
  Debugf("ends with newline\n");
  EXPECT_THAT(out_->Lines(),
              ElementsAre("[WARN] pid[" + pid + "] disk full\n",
                          "[INFO] pid[" + pid + "] hello 3\n", "[INFO] pid[" + pid + "] a 1 boom\n",
                          "[WARN] no pid\n", "[DEBUG] pid[" + pid + "] ends with newline\n"));
}

TEST_F(LogTest, DateTimeHeaderAndSourcePosition) {
  auto timed = std::make_shared<CaptureOutput>(true);
  SetOutput(timed);
  Printf("plain");
  // 9 is clamped to SOURCE, which lets DEBUG messages through and adds the file and line.
  SetLevel(9);
  // Must stay directly above the Debugln call, as the expected position is this line plus one.
  const int line = __LINE__ + 1;
  Debugln("where", "am", "I");
  // The position is captured when the format string is converted at this call, so it must name
  // this file and not the header in which Logger forwards the call.
  Logger().Warnf("through %s", "Logger");
  // Must stay directly below the Logger call, for the same reason.
  const int logger_line = __LINE__ - 1;
  auto lines = timed->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] plain\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cc:)" +
                           std::to_string(line) + R"(: \[DEBUG\] pid\[\d+\] where am I\n)")))
      << lines[1];
  EXPECT_NE(lines[2].find("log_test.cc:" + std::to_string(logger_line) + ": [WARN] pid["),
            std::string::npos)
      << lines[2];
}

// The header carries the second of the precise real-time clock: a line written in the first
// millisecond of a second must not show the previous second, as a coarse clock would.
TEST_F(LogTest, DateTimeHeaderIsNeverBehindTheRealTimeClock) {
  auto timed = std::make_shared<CaptureOutput>(true);
  SetOutput(timed);
  auto header_of = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    // Sleep to shortly before the next second, then spin across its start.
    struct timespec wake = {before.tv_sec + 1, 0};
    // Takes back the second added above, so the wake-up time is 998 ms into the current second, 2
    // ms before the next one.
    wake.tv_sec -= 1;
    wake.tv_nsec = 998'000'000;
    // Later than that there is no need to sleep, and the loop below waits out the remainder.
    if (before.tv_nsec < wake.tv_nsec) {
      clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr);
    }
    // Spins while the clock is in the second half of a second. Starting at 998 ms or later, it
    // ends just after the rollover, and the last reading is the lower bound for the stamp.
    do {
      clock_gettime(CLOCK_REALTIME, &before);
    } while (before.tv_nsec > 500'000'000);
    // The raw form has no level or pid, so removing "tick\n" from the line leaves only the date
    // and time header.
    WriteRaw("tick");
    struct timespec after;
    clock_gettime(CLOCK_REALTIME, &after);
    std::string line = timed->Lines().back();
    std::string stamp = line.substr(0, line.size() - std::string("tick\n").size());
    // The second may change between the two clock readings, so either one is accepted; an earlier
    // second fails.
    EXPECT_TRUE(stamp == header_of(before.tv_sec) || stamp == header_of(after.tv_sec))
        << "header " << stamp << " written between " << header_of(before.tv_sec) << "and "
        << header_of(after.tv_sec);
  }
}

TEST_F(LogTest, RawLoggerWritesAtEveryLevelWithoutLevelOrPid) {
  // Even DISABLED must not silence the raw logger, while the ordinary Printf below is dropped.
  SetLevel(kDisabled);
  RawLogger raw;
  raw.Printf("sent %d bytes", 12);
  raw.Println("aggregator", "up");
  Printf("not written");
  EXPECT_THAT(out_->Lines(), ElementsAre("sent 12 bytes\n", "aggregator up\n"));
}

using LogDeathTest = LogTest;

// The fixture alias makes the suite name end in DeathTest, and gtest runs such suites before the
// others.
TEST_F(LogDeathTest, FatalFunctionsExitWithStatusOne) {
  // The death-test child writes to standard error, which gtest matches.
  SetOutput(nullptr);
  // The line is written by the child process, whose pid the parent does not know beforehand, so
  // the pattern accepts any number.
  const std::string pid_re = R"(\[FATAL\] pid\[[0-9]+\] )";
  EXPECT_EXIT(Fatalf("bad value %q", "x"), ::testing::ExitedWithCode(1),
              pid_re + "bad value \"x\"");
  EXPECT_EXIT(Fatalln("bad", 2), ::testing::ExitedWithCode(1), pid_re + "bad 2\n");
  // Fatal puts a space only between two operands that are both not strings, hence "a1 2b"; Fatalln
  // separates all of them.
  EXPECT_EXIT(Fatal("a", 1, 2, "b"), ::testing::ExitedWithCode(1), pid_re + "a1 2b\n");
  EXPECT_EXIT(Logger().Fatalln("via", "logger"), ::testing::ExitedWithCode(1), "via logger");
  // The level is changed in the child only, so the parent keeps the level set by the fixture.
  EXPECT_EXIT(
      {
        SetLevel(kWarn);
        Fatalln("no pid");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] no pid\n");
}

// Covers both sides of DISABLED: Fatalf must exit with status 1 and leave standard error empty,
// while the raw logger still prints its line. That line starts with date and time because the
// standard error output asks for the header.
TEST_F(LogDeathTest, DisabledFatalWritesNothingButStillExits) {
  SetOutput(nullptr);
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Fatalf("never shown %d", 1);
      },
      ::testing::ExitedWithCode(1), IsEmpty());
  // The raw logger ignores the level, so its fatal line is still written.
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        RawLogger().Fatalln("aggregator", "gone");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ aggregator gone\n$");
}

}  // namespace
}  // namespace nv::log
