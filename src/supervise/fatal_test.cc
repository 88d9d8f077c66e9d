/*
 * Runs the fatal calls in child processes, since they do not return, and checks exit status and
 * standard error together.
 */
#include "supervise/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/panic.h"
#include "log/log.h"

namespace nv::supervise {
namespace {

TEST(FatalDeathTest, ExitsWithTheGivenStatus) {
  // Anchored at both ends, the pattern allows one line and nothing else; Sprintln supplies the
  // space and the newline.
  EXPECT_EXIT(Fatalln(3, "api-token", "is required"), ::testing::ExitedWithCode(3),
              "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] api-token is required\n$");
  EXPECT_EXIT(Fatalf(7, "fetching config: %v", Error("status 500")), ::testing::ExitedWithCode(7),
              "\\[FATAL\\] pid\\[[0-9]+\\] fetching config: status 500");
  // The process id is part of the line whatever the level, as long as FATAL is shown.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kFatal);
        Fatalln(5, "locked");
      },
      ::testing::ExitedWithCode(5), "\\[FATAL\\] pid\\[[0-9]+\\] locked");
  // With logging disabled the status must still be 3.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(3, "hidden");
      },
      ::testing::ExitedWithCode(3), ::testing::IsEmpty());
}

TEST(FatalDeathTest, CatchPanicEndsWithStatus125) {
  EXPECT_EXIT(CatchPanic([] { throw Panic("nil map"); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: nil map #0 ");
  // A body that returns normally needs no child process: control comes back here.
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace nv::supervise
