// Exit paths that end a real process: the helper binary (supervise_helper.cc) is started
// for each and its exit status and output are checked.
#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervise/testutil/child.h"

namespace nv::supervise {
namespace {

using ::testing::HasSubstr;

using testutil::ChildResult;
using testutil::Seconds;

// Runs the helper in `mode`; once it prints "ready", sends `signal` if given (elapsed then
// counts from the signal).
ChildResult RunHelper(const std::string& mode, std::optional<int> signal = std::nullopt) {
  std::vector<testutil::Step> steps;
  if (signal) steps.push_back({"ready\n", *signal});
  ChildResult r = testutil::RunChild(testutil::ProgramPath("nv-supervise-helper"), {mode}, steps);
  EXPECT_EQ(r.failure, "") << r.out << r.err;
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
