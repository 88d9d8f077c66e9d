#include "report/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "api_standin/standin.h"
#include "core/panic.h"
#include "core/task.h"
#include "report/testing_log.h"

namespace nv::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// A distinctive text, so that the API tests can search the captured log for it and prove that the
// token was not logged. It is also the key from which the schedule tests derive the second of the
// check-in.
constexpr const char* kToken = "tok-SECRET";

TEST(CheckinUpdateTest, ExitedDependsOnThePreviousStatus) {
  struct Case {
    const char* previous;  // null: no record
    const char* stored;
  } cases[] = {
      {nullptr, "ExitedOK"},        {"", "ExitedOK"},         {"OK", "ExitedOK"},
      {"Started", "ExitedOK"},      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"},
      {"ExitedWarn", "ExitedWarn"}, {"Error", "Exited"},      {"Timeout", "Exited"},
      {"Unfinished", "Exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous ? c.previous : "(none)");
    FakeClock clock;
    Checkins reg(clock);
    // The row with "" does create a record, with an empty status, while the null row leaves the
    // task unknown. Both must end as "ExitedOK", so the two ways of having no earlier status are
    // covered separately.
    if (c.previous) reg.Update("task", c.previous, "ev");
    EXPECT_EQ(reg.Update("task", "Exited", ""), c.stored);
    auto rec = reg.Tasks().at("task");
    EXPECT_EQ(rec.status, c.stored);
    // The "ev" stored by the first update must be gone: an update replaces the event along with
    // the status, even when the new event is empty.
    EXPECT_EQ(rec.event, "");
    EXPECT_EQ(rec.ts, ts::Now(clock));
  }
  // A reused name: a second exit after a failed one stays "Exited".
  FakeClock clock;
  Checkins reg(clock);
  reg.Update("task", "Error", "");
  EXPECT_EQ(reg.Update("task", "Exited", ""), "Exited");
  // The previous status is now "Exited" itself, not "Error". A second exit must not turn a failed
  // task into "ExitedOK".
  EXPECT_EQ(reg.Update("task", "Exited", ""), "Exited");
}

TEST(CheckinStateTest, LifecycleEndsWithTheRightExitStatus) {
  struct Case {
    const char* name;
    std::function<void(State&)> act;
    const char* final_status;
  } cases[] = {
      {"start then exit", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"error", [](State& s) { s.Error("boom"); }, "Exited"},
      {"error then ok", [](State& s) { s.Error("boom"), s.Ok(); }, "ExitedOK"},
      {"unfinished", [](State& s) { s.Unfinished("no creds"); }, "Exited"},
      {"warn", [](State& s) { s.Warn("w"); }, "ExitedWarn"},
      {"cond ok false keeps error", [](State& s) { s.Error("x"), s.CondOk(false); }, "Exited"},
      {"cond ok true", [](State& s) { s.Error("x"), s.CondOk(true); }, "ExitedOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Checkins reg(clock);
    // A time-out of zero starts no watcher, so nothing else uses the registry or the clock when
    // both are destroyed at the end of the pass.
    auto state = reg.StartWithTimeout("task", 0s);
    EXPECT_EQ(reg.Tasks().at("task").status, "Started");
    std::vector<std::string> seen;
    // Subscribed after the start, so "Started" is not among the seen statuses. The callback keeps
    // a reference to the vector, and Exit is the last report that can reach it.
    state->Subscribe([&](const std::string& s) { seen.push_back(s); });
    c.act(*state);
    state->Exit();
    EXPECT_EQ(reg.Tasks().at("task").status, c.final_status);
    EXPECT_EQ(state->Get(), c.final_status);
    // An assertion rather than an expectation, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.final_status);  // subscribers see the stored status
  }
}

TEST(CheckinStateTest, AnyChangeAfterExitPanicsWithItsText) {
  FakeClock clock;
  Checkins reg(clock);
  auto state = reg.StartWithTimeout("getDebugVars", 0s);
  state->Exit();
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { state->Ok(); }, "checkin OK for exited getDebugVars"},
      {[&] { state->Error("e"); }, "checkin Error for exited getDebugVars"},
      {[&] { state->Exit(); }, "checkin Exited for exited getDebugVars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.call();
      // Reached only when the call returned normally, that is, when a change after Exit was
      // accepted.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.text);
    }
  }
  // The refused calls must leave the record alone. Had Error("e") been stored before the panic,
  // the status here would no longer be "ExitedOK".
  EXPECT_EQ(reg.Tasks().at("getDebugVars").status, "ExitedOK");
}

TEST(CheckinStateTest, TaskEndingByPanicRecordsErrorThenExitedAndPanicContinues) {
  FakeClock clock;
  Checkins reg(clock);
  auto state = reg.StartWithTimeout("worker", 0s);
  std::vector<std::string> seen;
  state->Subscribe([&](const std::string& s) { seen.push_back(s); });
  // Reported first so that the final "Exited" proves something: from "OK" a plain exit would give
  // "ExitedOK", so only the "Error" recorded in between explains the result.
  state->Ok();
  try {
    RunChecked(*state, [] { throw Panic("index out of range"); });
    ADD_FAILURE() << "panic swallowed";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "index out of range");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(reg.Tasks().at("worker").status, "Exited");

  // A body that returns ends "ExitedOK".
  auto calm = reg.StartWithTimeout("calm", 0s);
  RunChecked(*calm, [&] { calm->Ok(); });
  EXPECT_EQ(reg.Tasks().at("calm").status, "ExitedOK");

  // Exit called by a destructor while an exception unwinds.
  auto guarded = reg.StartWithTimeout("guarded", 0s);
  // Runs Exit while the exception is in flight. Destructors are noexcept by default, so an Exit
  // that threw here would terminate the program instead of letting the exception reach
  // EXPECT_THROW.
  struct ExitOnScopeEnd {
    State& s;
    ~ExitOnScopeEnd() { s.Exit(); }
  };
  EXPECT_THROW(
      {
        ExitOnScopeEnd g{*guarded};
        guarded->Ok();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // The body's last report was "OK", yet the exit is not "ExitedOK", because Exit noticed the
  // unwinding and recorded "Error" first.
  EXPECT_EQ(reg.Tasks().at("guarded").status, "Exited");
}

// Runs time-out watchers against a clock that the test moves. Every handle goes through Start,
// which keeps it in states_, because a watcher ends only once its State has exited and TearDown
// has to reach them all.
class CheckinTimeoutTest : public testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : states_) {
      // The prefix test matches "Exited", "ExitedOK" and "ExitedWarn" alike. A State that has
      // already exited is skipped, since a second Exit would panic.
      if (s->Get().rfind("Exited", 0) != 0) s->Exit();
    }
    // No watcher may still be running when the members are destroyed, as it works with the clock
    // and the registry.
    EXPECT_TRUE(reg_.AwaitWatchers(30s));
  }
  std::shared_ptr<State> Start(const std::string& name, Duration timeout) {
    states_.push_back(reg_.StartWithTimeout(name, timeout));
    return states_.back();
  }
  // Advances the clock and waits until the watcher has done its pass and sleeps again.
  void Step(Duration d) {
    // Read before the clock moves. The watcher may wake and sleep again at once, and a count taken
    // after Advance could already include that sleep, leaving the test to wait for one that never
    // comes.
    uint64_t waits = clock_.Waits();
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
  }

  CapturedLog log_;
  FakeClock clock_;
  // Declared after clock_ because the registry keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  Checkins reg_{clock_};
  std::vector<std::shared_ptr<State>> states_;
  std::vector<std::string> seen_;
};

TEST_F(CheckinTimeoutTest, SilentTaskTimesOutWarnsAndRecoversOnOk) {
  auto state = Start("connectToDB", 3min);
  auto& seen = seen_;  // outlives the state's exit in TearDown
  state->Subscribe([&](const std::string& s) { seen.push_back(s); });
  // The watcher has to be asleep before the clock moves. Otherwise its first sleep could be taken
  // by Step for the end of a later pass, and the status would be read too early.
  ASSERT_TRUE(clock_.AwaitWaits(1));

  // A plain Advance, not Step: the watcher's wake-up time is not reached, so no new sleep would
  // follow and Step would wait in vain.
  clock_.Advance(3min - 1s);  // the watcher sleeps on until 3 min
  EXPECT_EQ(reg_.Tasks().at("connectToDB").status, "Started");
  EXPECT_EQ(log_.Count("checkin timeout for"), 0);

  Step(1s);
  EXPECT_EQ(reg_.Tasks().at("connectToDB").status, "Timeout");
  EXPECT_EQ(log_.Count("[WARN]"), 1);
  EXPECT_EQ(log_.Count("checkin timeout for connectToDB"), 1);

  Step(3min);  // still silent: warned again, "Timeout" not recorded a second time
  EXPECT_EQ(log_.Count("checkin timeout for connectToDB"), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"Timeout"}));

  clock_.Advance(1min);  // the watcher sleeps on until 9 min
  state->Ok();
  EXPECT_EQ(reg_.Tasks().at("connectToDB").status, "OK");
  // At 9 min the task has been silent for 2 of its 3 minutes, so the watcher sleeps on until 10
  // min, where the next step finds the full 3 minutes gone.
  Step(2min);  // the report at 7 min restarted the silent period
  EXPECT_EQ(reg_.Tasks().at("connectToDB").status, "OK");
  Step(1min);
  EXPECT_EQ(reg_.Tasks().at("connectToDB").status, "Timeout");
  EXPECT_EQ(seen, (std::vector<std::string>{"Timeout", "OK", "Timeout"}));
}

TEST_F(CheckinTimeoutTest, WarningAtMostOnceAMinuteForShortTimeouts) {
  // The returned handle can be ignored here, as the fixture keeps it and exits the task in
  // TearDown.
  Start("sendEvents", 20s);
  ASSERT_TRUE(clock_.AwaitWaits(1));
  std::vector<int> warnings;
  for (int i = 1; i <= 7; i++) {  // passes at 20 s, 40 s, ..., 140 s
    Step(20s);
    warnings.push_back(log_.Count("checkin timeout for sendEvents"));
  }
  // Warned at 20 s, 80 s and 140 s.
  EXPECT_EQ(warnings, (std::vector<int>{1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(reg_.Tasks().at("sendEvents").status, "Timeout");
}

TEST(CheckinSetupTest, ShaIsTheLastWordOfTheBuildVersion) {
  // In " leading" the only space is the first character, which does not count as a separator. In
  // "ends with space " the last space has nothing behind it. Both therefore give an empty Sha.
  struct Case {
    const char* build;
    const char* sha;
  } cases[] = {
      {"", ""},         {"nospace", ""},
      {" leading", ""}, {"2026-12-01 g++12 abc123", "abc123"},
      {"a b", "b"},     {"ends with space ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    EXPECT_EQ(ShaOf(c.build), c.sha);
  }
  FakeClock clock;
  Checkins reg(clock);
  // A null client will do, because this test reads the status back and sends nothing.
  reg.Setup("nv-x", "1.9.124", "built today r42", nullptr);
  auto s = reg.Status();
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.version, "1.9.124");
  EXPECT_EQ(s.sha, "r42");
  EXPECT_EQ(s.started, ts::Now(clock));
}

TEST(CheckinScheduleTest, SecondWithinTheMinuteComesFromKeyHostAndMinute) {
  // MD5("tok-SECRET:42") bytes 4..7.
  EXPECT_EQ(CheckinSeed("tok-SECRET", 42), 2229073167u);
  EXPECT_NE(CheckinSeed("tok-SECRET", 43), CheckinSeed("tok-SECRET", 42));
  const uint32_t seed = CheckinSeed(kToken, 42);
  const Ts minute = 1'700'000'040;  // a whole minute
  ASSERT_EQ(minute % 60, 0u);
  // The second field is the start of the whole minute expected for now. 1'700'000'040 is itself a
  // whole minute and stays, 1'699'999'981 rounds up to the same minute, and 1'700'000'041 rounds
  // up to 1'700'000'100.
  struct Case {
    Ts now;
    Ts minute;
  } cases[] = {{minute, minute}, {minute - 59, minute}, {minute + 1, minute + 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    Ts next = NextCheckin(c.now, seed);
    EXPECT_EQ(next, ts::RandomlyWithinNext(c.minute, 60, seed));
    EXPECT_GE(next, c.minute);
    EXPECT_LT(next, c.minute + 60);
  }
}

class CheckinApiTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    api::SetBaseUri(standin_.BaseUrl());
    client_ = api::Client::NewClient(kToken);
    client_->SetTimeout(20s);
    reg_.Setup("nv-vitess-metrics", "1.9.124", "build r7", client_);
  }
  json Requests() { return standin_.Requests(); }

  CapturedLog log_;
  standin::ApiStandIn standin_;
  std::shared_ptr<api::Client> client_;
  FakeClock clock_;
  Checkins reg_{clock_};
};

TEST_F(CheckinApiTest, CheckInBodyCarriesEveryTaskRecord) {
  reg_.Update("getDebugVars", "OK", "");
  reg_.Update("connectToDB", "Unfinished", "missing credentials");
  auto state = reg_.StartWithTimeout("sendEvents", 0s);
  state->Exit();
  // Moves the send time away from the start time and the record times. If all were equal, a body
  // with "ts" and "started" swapped would pass.
  clock_.Advance(90s);
  reg_.Send(42);

  json recs = Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "POST");
  EXPECT_EQ(recs[0]["path"], "/v2/hosts/42/agents/nv-vitess-metrics/checkin");
  json body = json::parse(recs[0]["body"].get<std::string>());
  const Ts started = ts::Now(clock_) - 90;
  EXPECT_EQ(body["pid"], getpid());
  EXPECT_EQ(body["version"], "1.9.124");
  EXPECT_EQ(body["sha"], "r7");
  EXPECT_EQ(body["started"], started);
  EXPECT_EQ(body["ts"], started + 90);
  std::map<std::string, json> tasks;
  // Indexed by name so that the test does not depend on the order of the tasks in the body.
  for (const auto& t : body["tasks"]) tasks[t["name"]] = t;
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks["getDebugVars"],
            (json{{"name", "getDebugVars"}, {"status", "OK"}, {"event", ""}, {"ts", started}}));
  EXPECT_EQ(tasks["connectToDB"]["status"], "Unfinished");
  EXPECT_EQ(tasks["connectToDB"]["event"], "missing credentials");
  EXPECT_EQ(tasks["sendEvents"]["status"], "ExitedOK");
  EXPECT_EQ(log_.Count("checkin OK"), 1);
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kToken)));
}

TEST_F(CheckinApiTest, NonOkAnswersAreLoggedAsFailures) {
  // A 204 counts as a failed check-in although it is a 2xx status. The script entry serves one
  // request, which leaves the second send to the entry added below.
  standin_.Script({{"method", "POST"}, {"status", 204}, {"times", 1}});
  reg_.Send(42);
  EXPECT_EQ(log_.Count("checkin failed with http status 204 204 No Content"), 1);
  standin_.Script({{"method", "POST"}, {"status", 500}, {"times", 1}});
  reg_.Send(42);
  // Counted over both sends: just one of the two failures is logged as a warning.
  EXPECT_EQ(log_.Count("[WARN]"), 1);
  EXPECT_EQ(log_.Count("checkin failed: HTTP Status Code: 500"), 1);
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kToken)));
}

TEST_F(CheckinApiTest, SendLoopKeepsCheckingInOnceAMinuteWhileTheApiFails) {
  standin_.Script({{"method", "POST"}, {"status", 503}});
  // No buffer, so Send returns only when the loop takes the tick. The double send further down
  // relies on this.
  auto ticks = MakeChan<Time>(0);
  auto done = MakeSignal();
  Go("SendLoop", [&] {
    reg_.SendLoop(kToken, 42, ticks);
    done->Close();
  });
  const uint32_t seed = CheckinSeed(kToken, 42);
  Time t0 = clock_.Now() + 7s;  // 7 s into some minute is not required; any start works
  std::vector<Ts> send_times;
  size_t seen = 0;
  for (int s = 0; s < 5 * 60; s++) {
    Time t = t0 + std::chrono::seconds(s);
    // Set before the tick is sent, so that the clock reads t while the request runs. The loop
    // counts from the end of the request, and the expected times below can then be computed from
    // the tick alone.
    clock_.Set(t);
    ASSERT_TRUE(ticks->Send(t));
    // A second rendezvous returns only after the first tick has been handled; the duplicate
    // is always skipped, as it falls before the next check-in time.
    ASSERT_TRUE(ticks->Send(t));
    size_t n = Requests().size();
    if (n != seen) {
      ASSERT_EQ(n, seen + 1);
      seen = n;
      send_times.push_back(TickSeconds(t));
    }
  }
  ticks->Close();
  ASSERT_TRUE(done->RecvFor(30s).closed);

  // A span of 300 s holds at least four whole minutes wherever it starts. One check-in in each of
  // them and the immediate first one make five.
  ASSERT_GE(send_times.size(), 5u);
  EXPECT_EQ(send_times[0], TickSeconds(t0));  // the first check-in is immediate
  for (size_t i = 1; i < send_times.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(send_times[i], NextCheckin(send_times[i - 1], seed));
  }
  // One failure line for each recorded send shows that a failing API neither stops the loop nor
  // makes it retry early.
  EXPECT_EQ(log_.Count("checkin failed: HTTP Status Code: 503"),
            static_cast<int>(send_times.size()));
  EXPECT_EQ(log_.Count("\tCheckin done! Go again at"), static_cast<int>(send_times.size()));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace nv::report
