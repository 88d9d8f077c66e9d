/*
 * Checks the process-wide raw log by capturing the logger's output: what a line looks like at
 * different levels, and which source position it carries when a sender logs through it.
 */
#include "telemetry/raw_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "log/testing_log.h"
#include "telemetry/sender.h"
#include "telemetry/test_doubles.h"

namespace nv::telemetry {
namespace {

TEST(ProcessRawLogTest, HeaderButNoLevelAtEveryLevel) {
  log::CapturedLog captured;
  for (int l : {log::kDisabled, log::kInfo}) {
    // The line must appear even at log::kDisabled, hence two lines for two levels.
    log::SetLevel(l);
    ProcessRawLog().Line("SendToAggregator(x): cntMetrics=0");
  }
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // The pattern has to match the whole line, so a level name or process id anywhere in it fails
    // the test.
    EXPECT_THAT(line,
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                        "SendToAggregator\\(x\\): cntMetrics=0\n"));
  }
}

// At level SOURCE a sender's summary names the sender's code, not the raw log's.
TEST(ProcessRawLogTest, SourcePositionIsTheLoggingCode) {
  log::CapturedLog captured({.level = log::kSource});
  testing::RecordingClient client;
  SenderStats stats("SendToAggregator", client, ProcessRawLog(), Time());
  // Logs from inside sender.cc, whose position must survive the trip through the raw log.
  stats.ExitLine();
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" sender.cc:"));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("raw_log.cc")));
}

}  // namespace
}  // namespace nv::telemetry
