/*
 * These tests drive the three reporters with hand-made inputs and compare what they emit. The
 * builders and the error log are called directly with chosen times, while the two loops run
 * against a closed tick channel or a fake clock, so no test sleeps for real seconds. Fake sources
 * stand in for the API client and the ticker.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/testing_log.h"
#include "telemetry/sys/api_traffic.h"
#include "telemetry/sys/exp_logger.h"
#include "telemetry/sys/missed_ticks.h"

namespace nv::telemetry::sys {
namespace {

using std::chrono::seconds;

// Flattens a sample to name, value and type letter, so that one comparison with an expected map
// also catches missing and surplus points.
std::map<std::string, std::pair<double, char>> Points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.points) out[name] = {sp.value, static_cast<char>(sp.type)};
  return out;
}

// Three calls on one instance show the state at work: the first reports everything as growth, the
// second none, the third only the bytes.
TEST(ApiTrafficTest, TotalsAndGrowth) {
  ApiTraffic traffic(7, "NV Agent");
  ApiStats stats{5, 1000, {{"hosts", 800}, {"Query-Samples", 200}}};
  Sample first = traffic.Next(100, stats);
  EXPECT_EQ(first.host, 7u);
  EXPECT_EQ(first.timestamp, 100u);
  // The names also check the scrubbing: "NV Agent" becomes nv_agent and "Query-Samples" becomes
  // query_samples.
  std::map<std::string, std::pair<double, char>> want = {
      {"agents.nv_agent.api.total.req_count", {5, 'd'}},
      {"agents.nv_agent.api.total.bytes_sent", {1000, 'd'}},
      {"agents.nv_agent.api.hosts.bytes_sent", {800, 'd'}},
      {"agents.nv_agent.api.query_samples.bytes_sent", {200, 'd'}},
      {"agents.all.api.total.req_count", {5, 'c'}},
      {"agents.all.api.total.bytes_sent", {1000, 'c'}},
  };
  EXPECT_EQ(Points(first), want);

  Sample idle = traffic.Next(101, stats);
  EXPECT_FALSE(idle.Has("agents.all.api.total.req_count"));
  EXPECT_FALSE(idle.Has("agents.all.api.total.bytes_sent"));
  // The four left are the two totals and the two segments, which are sent whether or not they
  // changed.
  EXPECT_EQ(idle.GetNumMetrics(), 4u);

  stats.bytes_sent = 1300;  // bytes without a new request
  Sample more = traffic.Next(102, stats);
  EXPECT_FALSE(more.Has("agents.all.api.total.req_count"));
  // The growth is 1300 - 1000 = 300, measured from the first sample because the idle one left the
  // mark at 1000.
  EXPECT_EQ(more.points.at("agents.all.api.total.bytes_sent").value, 300);
}

class FixedStats : public ApiStatsSource {
 public:
  ApiStats GetStats() const override { return ApiStats{2, 20, {}}; }
};

// Runs the loop in the test's own thread, which works only because the input is finite.
TEST(ApiTrafficTest, OneSamplePerTickUntilTheTicksStop) {
  SampleQueue samples(4);
  Chan<Time> ticks(1);
  FixedStats api;
  int oks = 0;
  // The tick is queued and the channel closed before the loop starts; the loop takes the tick,
  // then finds the channel closed and returns.
  ticks.Send(Time(seconds(1'700'000'123)));
  ticks.Close();
  GetApiTraffic(samples, 9, "a", ticks, api, [&] { oks++; });
  auto s = samples.TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value->timestamp, 1'700'000'123u);
  EXPECT_EQ(s.value->points.at("agents.a.api.total.req_count").value, 2);
  EXPECT_TRUE(samples.TryRecv().empty());
  EXPECT_EQ(oks, 1);
}

// Its fields are plain and unlocked, so a test with a reporter thread may change them only while
// that thread sleeps.
class FakeTickSource : public TickSource {
 public:
  bool Stopped() const override { return stopped; }
  int64_t Dropped() const override { return dropped; }
  std::map<std::string, int64_t> DroppedDetails() const override { return details; }
  bool stopped = false;
  int64_t dropped = 0;
  std::map<std::string, int64_t> details;
};

// Follows two sources through four looks: no drops, drops in both, one stopped, both stopped.
TEST(MissedTicksTest, GaugesForChangedSourcesAndTheTotal) {
  auto one = std::make_shared<FakeTickSource>();
  auto two = std::make_shared<FakeTickSource>();
  MissedTicks missed(1, "Agent", {one, two});

  auto s = missed.Look(10);
  ASSERT_TRUE(s);
  // With both counts still at their initial 0 no source counts as changed, yet the total is sent.
  EXPECT_EQ(
      Points(*s),
      (std::map<std::string, std::pair<double, char>>{{"agents.agent.dropped_ticks", {0, 'c'}}}));

  one->dropped = 5;
  // Only "a" may come through: "ticker" is skipped by name, "Zero" by its count, and "--" because
  // scrubbing leaves nothing of it.
  one->details = {{"a", 3}, {"ticker", 2}, {"Zero", 0}, {"--", 4}};
  two->dropped = 1;
  two->details = {{"getDebugVars", 1}};
  s = missed.Look(11);
  ASSERT_TRUE(s);
  // The total 6 is 5 + 1 from Dropped(); the details are not summed, which is why theirs need not
  // add up to 5.
  EXPECT_EQ(Points(*s), (std::map<std::string, std::pair<double, char>>{
                            {"agents.agent.a.dropped_ticks", {3, 'g'}},
                            {"agents.agent.getdebugvars.dropped_ticks", {1, 'g'}},
                            {"agents.agent.dropped_ticks", {6, 'c'}}}));

  // Unchanged counts give only the total; a stopped source still counts in it.
  two->stopped = true;
  // The total becomes 6 + 1 = 7, with the 1 coming from the source that has just stopped.
  one->dropped = 6;
  one->details["a"] = 4;
  s = missed.Look(12);
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), (std::map<std::string, std::pair<double, char>>{
                            {"agents.agent.a.dropped_ticks", {4, 'g'}},
                            {"agents.agent.dropped_ticks", {7, 'c'}}}));
  // The last running source stops: the reporter ends.
  one->stopped = true;
  EXPECT_FALSE(missed.Look(13));
}

// The reporter needs its own thread here because the test has to move the fake clock while the
// loop sleeps on it.
TEST(MissedTicksTest, LooksOncePerSecondUntilEverySourceStopped) {
  auto source = std::make_shared<FakeTickSource>();
  FakeClock clock;
  SampleQueue samples(4);
  std::thread reporter([&] { GetMissedMultiticks(samples, 1, "a", {source}, clock); });
  // The clock may move only once the reporter sleeps. Advancing earlier could let it read its
  // start time late and set a deadline one second further on, and the Recv below would then wait
  // for a sample that never comes.
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(seconds(1));
  auto s = samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timestamp, 1'700'000'001u);
  ASSERT_TRUE(clock.AwaitWaits(2));
  source->stopped = true;  // read by the reporter only after the next wake-up
  clock.Advance(seconds(1));
  reporter.join();
  // The look that finds the last source stopped ends the loop without queuing a sample.
  EXPECT_TRUE(samples.TryRecv().empty());
}

// Walks one logger through a growing wait, a success and a second run of errors.
TEST(ExpLoggerTest, BacksOffAndResets) {
  std::vector<std::string> logged;
  expLoggerState state(10, "getDebugVars:", [&](const std::string& p, const Error& e) {
    logged.push_back(p + " " + e.message());
  });
  Time t0 = Time(seconds(1000));
  Error boom("boom");
  // Each step gives the seconds after t0, whether the call succeeds and whether a log is due. The
  // log at 8 would block until 16, so the logs at 10 and 13 prove that the success at 9 cleared
  // the wait.
  struct Step {
    int at;
    bool ok;
    bool logs;
  } steps[] = {
      {0, false, true},                      // next allowed after 2 s
      {1, false, false}, {2, false, false},  // not after the allowed time
      {3, false, true},                      // next allowed after 4 more seconds
      {7, false, false}, {8, false, true},   // then 8
      {9, true, false},                      // success: back to the start
      {10, false, true}, {11, false, false}, {13, false, true},
  };
  size_t want_logged = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    bool r = state.VerifyNoError(t0 + seconds(s.at), s.ok ? Error() : boom);
    EXPECT_EQ(r, s.ok);
    if (s.logs) want_logged++;
    EXPECT_EQ(logged.size(), want_logged);
  }
  EXPECT_EQ(logged.front(), "getDebugVars: boom");
  // Nine of the ten steps are errors, and silent ones count too.
  EXPECT_EQ(state.total_errors(), 9u);
}

TEST(ExpLoggerTest, WaitStopsGrowingAtTheMaximum) {
  int logged = 0;
  expLoggerState state(2, "p", [&](const std::string&, const Error&) { logged++; });
  Time t = Time(seconds(0));
  // Logged at 0 (wait 2), 3 (wait 4), 8 (wait 4, capped), 13 (wait 4).
  for (int s = 0; s <= 13; s++) state.Error(t + seconds(s), Error("e"));
  EXPECT_EQ(logged, 4);
  // Four logs raise the exponent only to 1 and then 2, where the limit holds it.
  EXPECT_EQ(state.exponent(), 2);
}

// At level SOURCE the default warning names the code that reported the error, not the
// logger's own file.
TEST(ExpLoggerTest, DefaultWarningCarriesTheCallersPosition) {
  log::CapturedLog captured({.level = log::kSource});
  expLoggerState state(10, "getDebugVars:");
  // Must stay directly above the call it describes, since the expected position is this line plus
  // one.
  const int line = __LINE__ + 1;
  state.VerifyNoError(Time(std::chrono::seconds(1)), Error("boom"));
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sys_test.cc:" + std::to_string(line) + ": [WARN]"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("getDebugVars: boom"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace nv::telemetry::sys
