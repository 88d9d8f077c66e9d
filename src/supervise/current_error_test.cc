/*
 * Drives CurrentError with a fake clock and checks both its return values and the captured log
 * lines. The two answer different questions: true means the code changed, while a line may also be
 * a repeat whose interval has passed. The fixture captures at WARN, so DEBUG repeats stay out of
 * sight until a test lowers the level.
 */
#include "supervise/current_error.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/testing_log.h"

namespace nv::supervise {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CurrentErrorTest : public ::testing::Test {
 protected:
  // Lines without the process id (level WARN) and without the time header.
  log::CapturedLog log_{{.level = log::kWarn, .time_header = false}};
  FakeClock clock_;
};

TEST_F(CurrentErrorTest, RepeatedErrorLoggedOncePerInterval) {
  CurrentError ce("db: ", std::chrono::hours(1), /*sticky=*/false, clock_);
  const Error refused("connection refused");
  int new_errors = 0;
  // The loop makes 7201 calls, at seconds 0 to 7200. Lines come at 0, 3600 and 7200, so the last
  // pass is needed for the third.
  for (int s = 0; s <= 7200; s++) {
    if (ce.Update(refused)) new_errors++;
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(new_errors, 1);
  EXPECT_THAT(log_.Take(),
              ElementsAre("[WARN] db: connection refused\n", "[WARN] db: connection refused\n",
                          "[WARN] db: connection refused\n"));
}

TEST_F(CurrentErrorTest, NewErrorLogsAtOnceAndSuccessResetsUnlessSticky) {
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "not sticky");
    CurrentError ce("", std::chrono::hours(1), sticky, clock_);
    EXPECT_TRUE(ce.Update(Error("a")));
    EXPECT_TRUE(ce.Update(Error("b")));
    EXPECT_FALSE(ce.Update(Error()));
    // Success made the plain instance forget b, so b is new again; the sticky one still knows it.
    EXPECT_EQ(ce.Update(Error("b")), !sticky);
    EXPECT_EQ(log_.Take().size(), sticky ? 2u : 3u);
  }
}

TEST_F(CurrentErrorTest, CodesDecideWhatCountsAsTheSameError) {
  CurrentError ce("", std::chrono::hours(1), false, clock_);
  EXPECT_TRUE(ce.Update(Error("timeout after 1s", "timeout")));
  // The clock has not moved, so the repeated code is silent although the text differs.
  EXPECT_FALSE(ce.Update(Error("timeout after 2s", "timeout")));
  // An empty text without a code is still an error and is logged the first time.
  EXPECT_TRUE(ce.Update(Error("")));
  EXPECT_THAT(log_.Take(), ElementsAre("[WARN] timeout after 1s\n", "[WARN] \n"));

  EXPECT_EQ(GetErrorCode(Error()), "");
  EXPECT_EQ(GetErrorCode(Error("text")), "text");
  EXPECT_EQ(GetErrorCode(Error("text", "code")), "code");
}

TEST_F(CurrentErrorTest, ZeroIntervalLogsRepeatsAtDebug) {
  CurrentError ce("p: ", Duration::zero(), true, clock_);
  ce.Update(Error("e"));
  ce.Update(Error("e"));
  EXPECT_THAT(log_.Take(), ElementsAre("[WARN] p: e\n"));
  // The same repeat was dropped at WARN; with DEBUG on it appears, and the line then carries the
  // process id.
  log::SetLevel(log::kDebug);
  ce.Update(Error("e"));
  EXPECT_THAT(log_.Take(), ::testing::ElementsAre(::testing::EndsWith(
                                "[DEBUG] pid[" + std::to_string(getpid()) + "] p: e\n")));
  EXPECT_THAT(log_.Take(), IsEmpty());
}

}  // namespace
}  // namespace nv::supervise
