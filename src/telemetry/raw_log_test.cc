#include "telemetry/raw_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "telemetry/sender.h"
#include "telemetry/test_doubles.h"

namespace nv::telemetry {
namespace {

class Captured : public log::Output {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(ProcessRawLogTest, HeaderButNoLevelAtEveryLevel) {
  auto out = std::make_shared<Captured>();
  log::SetOutput(out);
  int level = log::GetLevel();
  for (int l : {log::kDisabled, log::kInfo}) {
    log::SetLevel(l);
    ProcessRawLog().Line("SendToAggregator(x): cntMetrics=0");
  }
  log::SetLevel(level);
  log::SetOutput(nullptr);
  ASSERT_EQ(out->lines.size(), 2u);
  for (const auto& line : out->lines) {
    EXPECT_THAT(line,
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                        "SendToAggregator\\(x\\): cntMetrics=0\n"));
  }
}

// At level SOURCE a sender's summary names the sender's code, not the raw log's.
TEST(ProcessRawLogTest, SourcePositionIsTheLoggingCode) {
  auto out = std::make_shared<Captured>();
  log::SetOutput(out);
  log::SetLevel(log::kSource);
  testing::RecordingClient client;
  SenderStats stats("SendToAggregator", client, ProcessRawLog(), Time());
  stats.ExitLine();
  log::SetLevel(log::kInfo);
  log::SetOutput(nullptr);
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_THAT(out->lines[0], ::testing::HasSubstr(" sender.cc:"));
  EXPECT_THAT(out->lines[0], ::testing::Not(::testing::HasSubstr("raw_log.cc")));
}

}  // namespace
}  // namespace nv::telemetry
