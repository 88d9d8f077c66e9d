#include "core/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nv {
namespace {

using std::chrono_literals::operator""ms;

TEST(FatalExitDeathTest, WritesThenExitsWithTheStatus) {
  EXPECT_EXIT(FatalExit(7, [] { (void)!::write(2, "the line\n", 9); }),
              ::testing::ExitedWithCode(7), "^the line\n$");
}

TEST(FatalExitDeathTest, WatchdogEndsAWriteThatBlocks) {
  // The write never returns (as on a full pipe nobody reads); the watchdog still ends the
  // process with the fatal status.
  EXPECT_EXIT(FatalExit(
                  4,
                  [] {
                    std::mutex mu;
                    std::condition_variable cv;
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [] { return false; });
                  },
                  50ms),
              ::testing::ExitedWithCode(4), ::testing::IsEmpty());
}

}  // namespace
}  // namespace nv
