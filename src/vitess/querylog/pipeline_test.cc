/*
 * Exercises the per-second clock, the check-in report and the per-line path directly on the test's
 * thread, with no queue in between. A recorder stands in for both the consumer and the report, so
 * one list of strings shows how their calls interleave. The last test replays stored inputs
 * through the fuzz target's entry point, so line_fuzz.cc has to be linked into this test.
 */
#include "vitess/querylog/pipeline.h"

#include <gtest/gtest.h>

#include "vitess/querylog/test_consumer.h"
#include "vitess/querylog/test_lines.h"

namespace nv::vitess::querylog {
namespace {

using testing::Recorder;

// Sets just the end time and the text. The clock floors to whole seconds, so At(100, 900, "b")
// still belongs to second 100.
QuerylogEvent At(int64_t seconds, int64_t millis, std::string text) {
  QuerylogEvent e;
  e.timestamp = Time(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
  e.text = std::move(text);
  return e;
}

TEST(SecondClock, NewSecondsAreAnnouncedAndDecreasesReported) {
  Recorder r;
  SecondClock clock(r, r);
  // The step back to 99 is reported but leaves the clock at 101, so "e" at 101 is not announced as
  // a new second, while "f" at 102 is.
  for (const auto& e : {At(100, 1, "a"), At(100, 900, "b"), At(101, 250, "c"), At(99, 0, "d"),
                        At(101, 999, "e"), At(102, 7, "f")})
    clock.Handle(e, Time());
  EXPECT_EQ(r.Calls(),
            (std::vector<std::string>{"add 100 a", "add 100 b",                         //
                                      "interval 101", "ok", "add 101 c",                //
                                      "error ts decreased from 101 to 99", "add 99 d",  //
                                      "add 101 e",                                      //
                                      "interval 102", "ok", "add 102 f"}));
}

TEST(SecondClock, IntervalCarriesTheFirstEventsTime) {
  // Keeps the full time passed to Interval, since the recorder's strings show whole seconds only.
  struct Times : Recorder {
    void Interval(Time t) override { times.push_back(t); }
    std::vector<Time> times;
  } r;
  SecondClock clock(r, r);
  clock.Handle(At(100, 5, ""), Time());
  clock.Handle(At(101, 250, ""), Time());
  clock.Handle(At(101, 500, ""), Time());
  ASSERT_EQ(r.times.size(), 1u);
  EXPECT_EQ(r.times[0], Time(std::chrono::milliseconds(101'250)));
}

// The fake clock never advances, so both decreases fall within one minute: the check-in state
// follows each call, but the warning is logged once.
TEST(CheckinSamplerReport, CheckinAndErrorReporter) {
  FakeClock fake;
  report::Checkins checkins(fake);
  auto state = checkins.StartWithTimeout("sampleMetricsVT", Duration(0));
  log::CapturedLog log;
  {
    CheckinSamplerReport report(state, fake);
    report.Ok();
    EXPECT_EQ(state->Get(), "OK");
    report.TsDecreased(Error("ts decreased from 101 to 99"));
    EXPECT_EQ(state->Get(), "Error");
    report.TsDecreased(Error("ts decreased from 101 to 99"));  // repeated within a minute
    report.Ok();
    EXPECT_EQ(state->Get(), "OK");
  }
  state->Exit();
  EXPECT_EQ(testing::Messages(log, "WARN"),
            std::vector<std::string>{"sampleMetricsVT: ts decreased from 101 to 99"});
}

// Lines through the decoder and the clock: only executed statements reach the consumer, in
// line order, bad lines in between change nothing.
TEST(LinePipeline, LinesInOrderBadOnesSkipped) {
  // The log times carry no zone; 00:01:40 is second 100 only when read as UTC.
  testing::ScopedTZ tz("UTC");
  log::CapturedLog log;
  Recorder r;
  LinePipeline p(false, r, r);
  // Three of the seven lines become events. The other four are dropped but leave just three
  // warnings, so one of them is skipped silently.
  const std::vector<std::string> lines = {
      testing::Line(false, {{5, "1970-01-01 00:01:40.5"}, {11, "\"select 1\""}}),
      "Begin\t\n",
      "garbage line\n",
      testing::Line(false, {{5, "1970-01-01 00:01:41"}, {14, "4294967296"}}),
      testing::Line(false, {{5, "1970-01-01 00:01:41"}, {11, "\"select 2\""}}),
      "\n",
      testing::Line(false, {{5, "1970-01-01 00:01:39"}, {11, "\"select 3\""}}),
  };
  for (const auto& l : lines) p.Line(l, Time());
  EXPECT_EQ(r.Calls(),
            (std::vector<std::string>{"add 100 select 1", "interval 101", "ok", "add 101 select 2",
                                      "error ts decreased from 101 to 99", "add 99 select 3"}));
  EXPECT_EQ(testing::Messages(log, "WARN").size(), 3u);
}

}  // namespace
}  // namespace nv::vitess::querylog

// Declared outside the namespace and with C linkage to match the definition in line_fuzz.cc.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nv::vitess::querylog {
namespace {

// The line fuzzer's seeds and the inputs it found are regression inputs.
TEST(LineFuzzInputs, RunWithoutFault) {
  // Counts the inputs so that an empty directory fails the test instead of passing with nothing
  // run.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NV_QUERYLOG_FUZZ_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    SCOPED_TRACE(entry.path().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    n++;
  }
  EXPECT_GT(n, 0);
  // The fuzz target raises the process-wide log level to fatal; later tests in this binary need it
  // lowered again.
  log::SetLevel(log::kInfo);
}

}  // namespace
}  // namespace nv::vitess::querylog
