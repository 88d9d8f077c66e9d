/*
 * Exercises the process lock, the supervisor check, the path helpers and the significant-change
 * exit. The lock tests work on real files in a fresh temporary directory, and the fatal case runs
 * in a child process. The significant-change test replaces the clock and the exit function, so it
 * neither waits five seconds nor ends the test program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/task.h"
#include "log/log.h"
#include "runtime/lock.h"
#include "runtime/paths.h"
#include "runtime/significant_change.h"

namespace nv::runtime {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/nv-runtime-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(LockProcess, SecondLockOnTheSameNameFails) {
  std::string dir = TempDir() + "/a/b";
  ASSERT_TRUE(LockProcess(dir, "nv-vitess-metrics_7").ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/nv-vitess-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // The same process already holds this lock, yet the attempt fails: flock ties a lock to one open
  // of the file, and LockProcess opens it anew on each call.
  EXPECT_FALSE(LockProcess(dir, "nv-vitess-metrics_7").ok());
  EXPECT_TRUE(LockProcess(dir, "nv-vitess-metrics_8").ok());
}

// "/proc" exists and is passed over; creating a directory inside it fails even for root, so the
// message names the first missing component and not the whole path.
TEST(LockProcessDeathTest, UncreatableDirectoryIsFatal) {
  EXPECT_EXIT(
      LockProcess("/proc/nv-no-such/lock", "x"), ::testing::ExitedWithCode(1),
      "error creating locking directory \\(/proc/nv-no-such/lock\\): mkdir /proc/nv-no-such");
}

TEST(IsSupervisorChild, ReadsTheEnvironment) {
  // The result is computed on every call; only the first call logs.
  ::setenv("__NV_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::setenv("__NV_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::unsetenv("__NV_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
}

TEST(Paths, ReplaceAndClean) {
  struct Case {
    std::string path, placeholder, replacement, want;
  };
  // In the last case the pieces "a//", "q" and "/./c/" join to "a///q//./c/", which cleans to
  // "a/q/c". The address and the empty placeholder come back unchanged, without cleaning.
  const Case cases[] = {
      {"{RUNDIR}/x/y", "{RUNDIR}", "/var/run/norvane", "/var/run/norvane/x/y"},
      {"{RUNDIR}/nv-aggregator/ipc.lum", "{RUNDIR}", "/var/run/norvane/",
       "/var/run/norvane/nv-aggregator/ipc.lum"},
      {"/a/{RUNDIR}/../b", "{RUNDIR}", "r", "/a/b"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run", "127.0.0.1:8034"},
      {"{RUNDIR}", "", "/x", "{RUNDIR}"},
      {"a//b/./c/", "b", "q", "a/q/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.replacement), c.want);
  }
  std::vector<std::string> want = {"/r/x", "u:1"};
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}/x", "u:1"}, "{RUNDIR}", "/r"), want);
  EXPECT_EQ(ExpandCredentialsPath("/etc/%t/%h-%t.conf", 42, "vitess"),
            "/etc/vitess/42-vitess.conf");
}

TEST(SignificantChange, RunsSubscribersSwallowsPanicsAndExitsZeroAfterFiveSeconds) {
  // Shared with tasks that outlive the test body (the exit hook never returns).
  struct State {
    FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    int exit_status = -1;
    bool ran = false;
  };
  // Shared ownership keeps the clock, mutex and condition variable alive for the changer task,
  // which is still inside the exit hook when the test returns.
  auto st = std::make_shared<State>();
  SetSignificantChangeHooks(&st->clock, [st](int status) {
    {
      std::lock_guard lock(st->mu);
      st->exit_status = status;
      st->cv.notify_all();
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the process would be gone
  });
  SubscribeToSignificantChanges("panics", [] { throw std::runtime_error("boom"); });
  // This empty callback is replaced by the next one under the same name; the test waits for the
  // flag which that second callback sets.
  SubscribeToSignificantChanges("SelfInterrupt", [] {});
  SubscribeToSignificantChanges("SelfInterrupt", [st] {
    std::lock_guard lock(st->mu);
    st->ran = true;
    st->cv.notify_all();
  });
  // SignificantChange does not return, so it needs a task of its own.
  Go("changer", [] { SignificantChange("x decreased from 1000 to 10"); });
  std::unique_lock lock(st->mu);
  ASSERT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st->ran; }));
  // The mutex is released while the test polls and while it advances the clock, because the exit
  // hook needs it to record the status. Waiting for a sleeper first makes sure that the five
  // seconds are counted from a sleep that has begun.
  lock.unlock();
  while (st->clock.Sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
  // Still -1: the subscribers have been started, but the fake clock has not moved, so the exit
  // must not have been called.
  EXPECT_EQ(st->exit_status, -1);
  lock.unlock();
  st->clock.Advance(std::chrono::seconds(5));
  lock.lock();
  ASSERT_TRUE(
      st->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st->exit_status == 0; }));
}

}  // namespace
}  // namespace nv::runtime
