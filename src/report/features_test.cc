#include "report/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "core/panic.h"
#include "core/task.h"
#include "report/testing_log.h"

namespace nv::report {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

TEST(FeatureTextTest, StatesAndSeveritiesHaveTheirTexts) {
  // Indexed by the numeric state, so the order must follow the enumerators; the "?" entries at 0
  // and 10 cover the values just outside the valid range.
  const char* states[] = {"?",
                          "Uninitialized",
                          "Unsupported",
                          "Disabled",
                          "Initializing",
                          "Cancelled",
                          "Ok",
                          "SetupRequired",
                          "TemporaryFailure",
                          "Failed",
                          "?"};
  for (int i = 0; i <= 10; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(String(static_cast<ServiceState>(i)), states[i]);
  }
  EXPECT_EQ(String(static_cast<ServiceState>(255)), "?");
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  for (int i = 0; i <= 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(String(static_cast<ServiceStateSeverity>(i)), severities[i]);
  }
}

// The part of a record that the state rules decide; name, attributes and timestamp are left out so
// that cases compare just this.
struct Reported {
  std::string state, severity, extra;
  bool operator==(const Reported&) const = default;
};
// GoogleTest finds this by argument lookup and prints a mismatch as, for example, "Failed/error/x"
// instead of raw bytes.
void PrintTo(const Reported& r, std::ostream* os) {
  *os << r.state << "/" << r.severity << "/" << r.extra;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the early return
// then keeps list[0] from being read on an empty list.
Reported Only(const Features& reg) {
  auto list = reg.Snapshot();
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return {};
  return {list[0].state, list[0].severity, list[0].state_extra};
}

// Each case gets its own registry and feature, so it starts from Uninitialized with severity "?"
// and no override. The expected value is what a snapshot shows after the whole action, not after
// each call in it.
TEST(FeatureStateTest, SettingStatesFollowsOverrideSeverityAndTextRules) {
  struct Case {
    const char* name;
    std::function<void(Feature&)> act;
    Reported want;
  } cases[] = {
      {"registered", [](Feature&) {}, {"Uninitialized", "?", ""}},
      {"default severity", [](Feature& f) { f.SetState(kFailed); }, {"Failed", "error", ""}},
      {"explicit severity",
       [](Feature& f) { f.SetStateExtra(kOk, kSeverityWarn, "x"); },
       {"Ok", "warn", ""}},
      {"ok overridden",
       [](Feature& f) {
         f.OverrideOkState(kInitializing, kDefaultSeverity, "");
         f.SetState(kOk);
       },
       {"Initializing", "info", ""}},
      {"override removed",
       [](Feature& f) {
         f.OverrideOkState(kInitializing, kDefaultSeverity, "");
         f.SetState(kOk);
         f.OverrideOkState(kUninitialized, kDefaultSeverity, "");
         // The current state is Initializing from the overridden setting, so with the override
         // gone this is a real change to Ok.
         f.SetState(kOk);
       },
       {"Ok", "info", ""}},
      {"override is not applied at once",
       [](Feature& f) {
         f.SetState(kOk);
         // The override is consulted when kOk is set, and that already happened, so the feature
         // stays Ok.
         f.OverrideOkState(kSetupRequired, kDefaultSeverity, "later");
       },
       {"Ok", "info", ""}},
      {"override carries its text",
       [](Feature& f) {
         f.OverrideOkState(kSetupRequired, kDefaultSeverity, "grant");
         // The default severity is resolved for SetupRequired, giving warn rather than Ok's info,
         // and the text survives because the resulting state is not Ok.
         f.SetState(kOk);
       },
       {"SetupRequired", "warn", "grant"}},
      {"same state keeps the first text",
       [](Feature& f) {
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "a");
         // State and resolved severity both match the current ones, so "b" is dropped.
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "b");
       },
       {"TemporaryFailure", "warn", "a"}},
      {"new severity takes the new text",
       [](Feature& f) {
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "a");
         // The state is the same but the severity goes from warn to error, which counts as a
         // change and brings the new text with it.
         f.SetStateExtra(kTemporaryFailure, kSeverityError, "b");
       },
       {"TemporaryFailure", "error", "b"}},
      {"ok clears the text",
       [](Feature& f) {
         f.SetStateExtra(kTemporaryFailure, kDefaultSeverity, "timeout");
         f.SetState(kOk);
       },
       {"Ok", "info", ""}},
      {"set if matches",
       [](Feature& f) {
         f.SetState(kInitializing);
         f.SetStateIf(kInitializing, kFailed, kDefaultSeverity, "x");
       },
       {"Failed", "error", "x"}},
      {"set if does not match",
       [](Feature& f) {
         f.SetState(kOk);
         f.SetStateIf(kInitializing, kFailed, kDefaultSeverity, "x");
       },
       {"Ok", "info", ""}},
      {"set if not",
       [](Feature& f) {
         f.SetState(kDisabled);
         // Has no effect, because the current state is the excluded one; the next call excludes a
         // different state and so goes through.
         f.SetStateIfNot(kDisabled, kOk, kDefaultSeverity, "");
         f.SetStateIfNot(kUnsupported, kCancelled, kDefaultSeverity, "");
       },
       {"Cancelled", "info", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Features reg(clock);
    auto f = reg.Register("Query Samples", "Query samples");
    c.act(*f);
    EXPECT_EQ(Only(reg), c.want);
  }
}

TEST(FeatureStateTest, InvalidArgumentsPanic) {
  FakeClock clock;
  Features reg(clock);
  auto f = reg.Register("f", "d");
  // The cases share one feature, which works because each call is expected to panic before it
  // changes anything.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"uninitialized", [&] { f->SetState(kUninitialized); }, "invalid state"},
      {"zero", [&] { f->SetState(static_cast<ServiceState>(0)); }, "invalid state"},
      {"ten", [&] { f->SetState(static_cast<ServiceState>(10)); }, "invalid state"},
      {"severity 4", [&] { f->SetStateExtra(kOk, static_cast<ServiceStateSeverity>(4), ""); },
       "invalid state"},
      {"override zero",
       [&] { f->OverrideOkState(static_cast<ServiceState>(0), kDefaultSeverity, ""); },
       "invalid state"},
      {"override severity 4",
       [&] { f->OverrideOkState(kOk, static_cast<ServiceStateSeverity>(4), ""); }, "invalid state"},
      {"blank attribute", [&] { f->SetAttribute("", "x"); }, "blank attributes not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.text);
    }
  }
  // For the override, kUninitialized is a valid argument that means no override, although SetState
  // rejects it.
  EXPECT_NO_THROW(f->OverrideOkState(kUninitialized, kDefaultSeverity, ""));
  // Shows that none of the rejected calls left a trace on the feature.
  EXPECT_EQ(Only(reg), (Reported{"Uninitialized", "?", ""}));
}

// Drives a real check-in and reads the result from the feature. In the cases that end with Exit
// after Error or Warn, the feature passes through TemporaryFailure first and the check sees the
// final Failed.
TEST(FeatureStateTest, MirrorCheckinMapsEveryStatus) {
  struct Case {
    const char* name;
    std::function<void(State&)> act;
    Reported want;
  } cases[] = {
      {"ok", [](State& s) { s.Ok(); }, {"Ok", "info", ""}},
      {"warn", [](State& s) { s.Warn("w"); }, {"TemporaryFailure", "warn", ""}},
      {"error", [](State& s) { s.Error("e"); }, {"TemporaryFailure", "warn", ""}},
      {"unfinished",
       [](State& s) { s.Unfinished("no user"); },
       {"TemporaryFailure", "warn", "incorrect or missing db credentials"}},
      {"exited ok", [](State& s) { s.Exit(); }, {"Cancelled", "info", ""}},
      {"exited", [](State& s) { s.Error("e"), s.Exit(); }, {"Failed", "error", ""}},
      {"exited warn", [](State& s) { s.Warn("w"), s.Exit(); }, {"Failed", "error", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Checkins checkins(clock);
    Features reg(clock);
    auto f = reg.Register("DB Connection", "DB Connection");
    auto state = checkins.StartWithTimeout("connectToDB", 0s);
    f->MirrorCheckin(*state);
    state->Ok();                // from a state that differs from every case's outcome...
    f->SetState(kUnsupported);  // ...so that each case shows its own mapping
    // The "ok" case repeats a status the check-in already has, so it passes only if the callback
    // runs for a repeated status too.
    c.act(*state);
    EXPECT_EQ(Only(reg), c.want);
  }
}

// A FeatureClient that records each publication with the clock's time and can fail.
class RecordingClient : public FeatureClient {
 public:
  explicit RecordingClient(Clock& clock) : clock_(clock) {}
  api::ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                                 const std::vector<api::AgentFeature>& features) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(agent, "nv-x");
    // Recorded before the failure is decided, so a failed attempt counts as a call as well.
    calls.push_back({ts::Now(clock_), features});
    api::ApiResult r;
    if (fail_next) {
      // One shot: the publication after the failed one succeeds.
      fail_next = false;
      r.error = Error("HTTP Status Code: 502 Bad Gateway [sending 10 bytes]");
    }
    return r;
  }
  struct Call {
    Ts at;
    std::vector<api::AgentFeature> features;
  };
  std::mutex mu_;
  std::vector<Call> calls;
  bool fail_next = false;

 private:
  Clock& clock_;
};

// Runs one SendLoop per test against a fake clock. A test must call Start once, since TearDown
// waits for the loop to finish and fails if it does not within 30 s.
class FeatureSendLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    t0_ = ts::Now(clock_);
    client_ = std::make_shared<RecordingClient>(clock_);
  }
  void Start(std::shared_ptr<FeatureClient> client) {
    Go("FeatureSendLoop", [this, client] {
      reg_.SendLoop("nv-x", 42, client, ticks_);
      done_->Close();
    });
  }
  void TearDown() override {
    // Closing the queue ends the loop, and waiting for done_ matters because the task uses members
    // of this fixture that are destroyed afterwards.
    ticks_->Close();
    EXPECT_TRUE(done_->RecvFor(30s).closed);
  }
  // Ticks every second up to t0 + `until` seconds, running `at(second)` before each tick.
  void RunUntil(int until, const std::function<void(int)>& at = nullptr) {
    // now_ carries over between calls, so RunUntil(14) followed by RunUntil(15) sends just second
    // 15. The first tick goes out at second 0, and the loop has to read its start time before it
    // can take it, so its first deadline is t0 + 15.
    for (; now_ <= until; now_++) {
      Time t = ts::Time(t0_ + now_);
      clock_.Set(t);
      // Runs after the clock is set and before the tick, so a change made at second 50 is stamped
      // 50 and seen by the tick of that second.
      if (at) at(now_);
      ASSERT_TRUE(ticks_->Send(t));
      // The loop takes this one only after it has handled the first; a tick from before its
      // start is skipped without a look at anything.
      ASSERT_TRUE(ticks_->Send(Time()));
    }
  }
  std::vector<int> CallSeconds() {
    std::lock_guard lock(client_->mu_);
    std::vector<int> out;
    for (const auto& c : client_->calls) out.push_back(static_cast<int>(c.at - t0_));
    return out;
  }

  CapturedLog log_;
  FakeClock clock_;
  Features reg_{clock_};
  Ts t0_ = 0;
  int now_ = 0;
  std::shared_ptr<RecordingClient> client_;
  std::shared_ptr<Chan<Time>> ticks_ = MakeChan<Time>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
};

// Follows one loop through 200 simulated seconds; the publications fall at 15, 53, 133 and 170.
// The parts build on each other, because each depends on what was last sent and on whether the
// loop has seen a quiet registry.
TEST_F(FeatureSendLoopTest, PublishesOnlyAfterChangesWithSettlingAndRetry) {
  auto db = reg_.Register("DB Connection", "DB Connection");
  auto samples = reg_.Register("Query Samples", "Query samples");
  auto metrics = reg_.Register("Query Metrics", "Off-host query metrics");
  db->SetState(kInitializing);
  samples->SetAttribute("dyn", "allowed");
  Start(client_);

  RunUntil(14);
  EXPECT_TRUE(CallSeconds().empty());
  RunUntil(15);  // the first publication, 15 s after the start, carries every feature
  EXPECT_EQ(CallSeconds(), (std::vector<int>{15}));
  EXPECT_EQ(client_->calls[0].features.size(), 3u);
  EXPECT_EQ(log_.Count("features.SendLoop: []api.AgentFeature{"), 1);

  // Quiet, then two changes a second apart: one publication, 3 s after the first was seen.
  RunUntil(60, [&](int s) {
    if (s == 50) db->SetState(kOk);
    if (s == 51) metrics->SetState(kDisabled);
  });
  EXPECT_EQ(CallSeconds(), (std::vector<int>{15, 53}));
  EXPECT_EQ(client_->calls[1].features.size(), 3u);  // the whole list is sent
  // Two of the three features differ from what was sent, so the log lists just those while the
  // client still gets all three.
  EXPECT_EQ(log_.Count("features.SendLoop changed: []api.AgentFeature{"), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("Name:\"DB Connection\""));

  // Settings that change nothing publish nothing.
  RunUntil(120, [&](int s) {
    // The value equals the stored one, so the setter returns before touching the timestamp or the
    // changed flag.
    if (s == 70) samples->SetAttribute("dyn", "allowed");
    // This does move the feature's timestamp, but state and severity stay the same, so the changed
    // flag stays down.
    if (s == 80) db->SetState(kOk);
  });
  EXPECT_EQ(CallSeconds(), (std::vector<int>{15, 53}));

  // A failed publication is retried 37 s later with the complete list.
  client_->fail_next = true;
  RunUntil(200, [&](int s) {
    if (s == 130) samples->SetAttribute("dyn", "enabled");
  });
  // Seen at the first check at or after 130, settles 3 s, fails, retried 37 s later.
  std::vector<int> calls = CallSeconds();
  ASSERT_EQ(calls.size(), 4u);
  // The change at 130 is sent at 133 and fails, and the retry follows at 170 with no second
  // settling delay.
  EXPECT_EQ(calls[3] - calls[2], 37);
  EXPECT_EQ(client_->calls[3].features.size(), 3u);
  EXPECT_EQ(log_.Count("SendLoop error: HTTP Status Code: 502"), 1);
  // Records are sorted by name, which puts "Query Samples" last, at index 2.
  EXPECT_EQ(client_->calls[3].features[2].attributes.at("dyn"), "enabled");
}

// Sends one publication over HTTP and checks its path and body, then that the token does not show
// up in the log.
TEST_F(FeatureSendLoopTest, RecordsReachTheApiWithTheirFields) {
  standin::ApiStandIn standin;
  ASSERT_EQ(standin.Start(), "");
  api::SetBaseUri(standin.BaseUrl());
  auto api_client = api::Client::NewClient("tok-SECRET");
  api_client->SetTimeout(20s);
  auto f = reg_.Register("Query Samples", "Query samples");
  f->SetStateExtra(kTemporaryFailure, kDefaultSeverity, "timeout");
  f->SetAttribute("sdv", "");  // a first attribute is created even when empty
  Start(ApiFeatureClient(api_client));
  RunUntil(15);
  auto recs = standin.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["path"], "/v2/hosts/42/agents/nv-x/features");
  // Both sides are parsed, so key order and spacing do not matter. The timestamp is t0_ because
  // the feature was last changed before the clock moved.
  EXPECT_EQ(nlohmann::json::parse(recs[0]["body"].get<std::string>()),
            nlohmann::json::parse(Sprintf(R"([{"name":"Query Samples",
              "description":"Query samples","state":"TemporaryFailure","severity":"warn",
              "extra":"timeout","attributes":{"sdv":""},"ts":%d}])",
                                          t0_)));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("tok-SECRET")));
}

}  // namespace
}  // namespace nv::report
