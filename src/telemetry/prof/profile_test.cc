/*
 * Runs Profile, ParseProfileOption and TakeProfile against a recording uploader and a captured
 * log, and checks errors, timing, uploaded reports and log lines. The interval test runs Profile
 * on its own thread under a fake clock and steps it round by round; the others call it directly,
 * with short real intervals where a report is wanted. Uploads travel through a channel, so a test
 * can wait for the profiling thread without sleeping.
 */
#include "telemetry/prof/profile.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "log/log.h"
#include "log/testing_log.h"

namespace nv::telemetry::prof {
namespace {

using namespace std::chrono_literals;

struct Upload {
  uint64_t host;
  std::string agent, type, data;
};

class RecordingUploader : public ProfileUploader {
 public:
  Error SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                    std::string_view data) override {
    // The views are copied because the test reads the upload after this call has returned, often
    // on another thread. The upload is recorded before the result is chosen, so a failing one is
    // recorded too.
    uploads.Send(Upload{host, std::string(agent), std::string(type), std::string(data)});
    return fail ? Error("nope") : Error();
  }
  Chan<Upload> uploads{16};
  bool fail = false;
};

// The captured lines as "LEVEL message", without header, process id and newline.
std::vector<std::string> LevelAndMessage(const log::CapturedLog& log) {
  std::vector<std::string> out;
  for (std::string_view line : log.Lines()) {
    // For "... [INFO] pid[7] sent\n" this cuts the line to " pid[7] sent\n", and the next step
    // skips past "] " to leave "sent\n". The result is "INFO sent".
    std::string_view msg = line.substr(line.find("] pid[") + 1);
    msg = msg.substr(msg.find("] ") + 2);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    // The level is the text between the first '[' and the first ']', so "[INFO]" gives 5 - 0 - 1 =
    // 4 characters.
    out.emplace_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    out.back() += " " + std::string(msg);
  }
  return out;
}

// The test framework builds a new fixture for each test, so captured lines and uploads do not
// carry over from one test to the next.
class ProfileTest : public ::testing::Test {
 protected:
  log::CapturedLog log_{{.level = log::kInfo}};
  RecordingUploader uploader_;
};

TEST_F(ProfileTest, BadOptions) {
  struct Case {
    std::string option, want;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/1", "prof: option 'cpu/30s/1' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(Profile(uploader_, 1, "a", c.option).message(), c.want);
  }
  // A rejected option must fail before the "will send" line is logged.
  EXPECT_TRUE(log_.Lines().empty());
  auto ok = ParseProfileOption("cpu/30s");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, "cpu");
  EXPECT_EQ(ok->interval, 30s);
}

TEST_F(ProfileTest, CpuProfileEveryInterval) {
  FakeClock clock;
  std::thread profiler(
      [&] { EXPECT_TRUE(Profile(uploader_, 42, "nv-vitess-metrics", "cpu/30s", clock, 2).ok()); });
  for (uint64_t round = 1; round <= 2; round++) {
    // The profiler must already be waiting when the clock moves. If the clock advanced first, the
    // wait would start from the later time and the upload below would never come.
    ASSERT_TRUE(clock.AwaitWaits(round));
    EXPECT_TRUE(uploader_.uploads.TryRecv().empty());  // nothing before the interval is over
    clock.Advance(30s);
    // Blocks until the profiling thread has uploaded, which also keeps the rounds in step.
    auto up = uploader_.uploads.Recv();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->host, 42u);
    EXPECT_EQ(up->agent, "nv-vitess-metrics");
    EXPECT_EQ(up->type, "cpu");
    EXPECT_FALSE(up->data.empty());
  }
  // Joined before the log is read, because the last upload can arrive here before the profiler has
  // logged that it was sent.
  profiler.join();
  std::vector<std::string> want = {"INFO will send cpu profile every 30s", "INFO sent cpu profile",
                                   "INFO sent cpu profile"};
  EXPECT_EQ(LevelAndMessage(log_), want);
}

// Standard error is the log file once the log file captures it: the profiler library's
// "PROFILE: ..." line, written when a CPU profile stops, must not reach it.
TEST_F(ProfileTest, CpuProfileWritesNothingOnStandardError) {
  // A writable array, since mkstemp replaces the X's in place.
  char path[] = "/tmp/nv-prof-stderr.XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Text still buffered for the old standard error must leave now, or it would end up in the file
  // and fail the test.
  fflush(stderr);
  int saved = dup(2);
  ASSERT_EQ(dup2(file, 2), 2);
  // The result is checked only after descriptor 2 is restored: a failed ASSERT returns at once and
  // would leave standard error pointing at the temporary file.
  auto profile = TakeProfile("cpu", 20ms, RealClock());
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_FALSE(profile->empty());
  off_t size = lseek(file, 0, SEEK_END);
  std::string captured(static_cast<size_t>(size), '\0');
  // Reads from offset 0 whatever the file position, which lseek has just left at the end.
  EXPECT_EQ(pread(file, captured.data(), captured.size(), 0), size);
  close(file);
  unlink(path);
  EXPECT_EQ(captured, "");
}

TEST_F(ProfileTest, CpuProfilerAlreadyRunning) {
  char path[] = "/tmp/nv-prof-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed, as ProfilerStart opens the path itself.
  close(fd);
  // The profiler library runs one CPU profile per process at a time, so holding it here makes the
  // start inside Profile fail.
  ASSERT_TRUE(ProfilerStart(path));
  Error err = Profile(uploader_, 1, "a", "cpu/10ms");
  // Stopped before the check so that the profiler is free again for other tests.
  ProfilerStop();
  unlink(path);
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(err.message().rfind("prof: error starting CPU profile: ", 0), 0u) << err.message();
}

TEST_F(ProfileTest, EveryOtherTypeUploadsItsReport) {
  // A second thread, parked, whose stack the "tasks" profile must show.
  Signal release(0);
  std::atomic<pid_t> other{0};
  // The thread publishes its id and then blocks in Recv. The spin below waits for a value other
  // than 0, which no thread has as its id, so the cases can name the thread.
  std::thread parked([&] {
    other = static_cast<pid_t>(syscall(SYS_gettid));
    release.Recv();
  });
  while (other == 0) std::this_thread::yield();

  struct Case {
    std::string type, contains;
  } cases[] = {
      {"heap", ""},
      {"block", "block profile: times each thread blocked over 1ms"},
      {"mutex", "mutex profile:"},
      {"threadcreate", "threadcreate profile:"},
      {"tasks", "\nthread " + std::to_string(other.load()) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(Profile(uploader_, 1, "a", c.type + "/1ms", RealClock(), 1).ok());
    // No waiting is needed: Profile ran on this thread, so its upload is already in the channel.
    auto up = uploader_.uploads.TryRecv();
    ASSERT_TRUE(up);
    EXPECT_EQ(up.value->type, c.type);
    EXPECT_FALSE(up.value->data.empty());
    EXPECT_NE(up.value->data.find(c.contains), std::string::npos) << up.value->data;
  }
  // Closing wakes the parked Recv; without it the join would hang.
  release.Close();
  parked.join();
}

TEST_F(ProfileTest, FailedUploadIsAWarning) {
  uploader_.fail = true;
  // A failed upload does not make Profile fail. The round counts as done and only the WARN line
  // tells of the error.
  ASSERT_TRUE(Profile(uploader_, 1, "a", "threadcreate/1ms", RealClock(), 1).ok());
  std::vector<std::string> want = {"INFO will send threadcreate profile every 1ms",
                                   "WARN error sending threadcreate profile: nope"};
  EXPECT_EQ(LevelAndMessage(log_), want);
}

}  // namespace
}  // namespace nv::telemetry::prof
