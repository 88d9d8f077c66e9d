#include "report/events.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "core/panic.h"
#include "core/task.h"
#include "core/ts.h"
#include "report/testing_log.h"

namespace nv::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::MatchesRegex;

// An EventCreator that hands every event to the test and fails the first `failures` calls.
class RecordingEvents : public EventCreator {
 public:
  api::ApiResult Create(api::Event event) override {
    api::ApiResult r;
    {
      std::lock_guard lock(mu_);
      // A call that is made to fail is still recorded below, so the tests see each attempt and not
      // just the accepted ones.
      if (failures > 0) {
        failures--;
        r.error = Error("HTTP Status Code: 503 Service Unavailable [sending 9 bytes]");
      }
    }
    // Done after the lock is released, since a send on a full queue blocks. The room for 100
    // events is far more than a test produces.
    calls->Send(std::move(event));
    return r;
  }
  // The next event sent, waiting up to 30 s.
  std::optional<api::Event> Next() { return calls->RecvFor(30s).value; }
  // Looks once without waiting, so it tells only what has been sent so far.
  bool None() { return calls->TryRecv().empty(); }

  std::shared_ptr<Chan<api::Event>> calls = MakeChan<api::Event>(100);
  std::mutex mu_;
  // Set by a test before the reporter starts, because tests write it without taking the lock.
  int failures = 0;
};

api::Event Ev(const std::string& type, const std::string& message) {
  api::Event e;
  e.type = type;
  e.message = message;
  // Derived from the message so that a log line can be predicted: with no start time set, the
  // message "plain" is logged as "u-plain/0".
  e.uuid = "u-" + message;
  return e;
}

class ReportEventsTest : public testing::Test {
 protected:
  // A durable type that is to be delivered has to be registered before this call, as the reporter
  // decides on its durable sender when it starts.
  void Start(Duration period) {
    Go("sendEvents", [this, period] {
      try {
        ReportEvents(client_, events_, ticks_, period, done_,
                     ReportOptions{.types = &types_, .clock = &clock_});
      } catch (const Panic& p) {
        // Passes the text on to the test's thread, since an exception cannot cross from one thread
        // to another.
        panic_->Send(p.message());
      }
    });
  }
  void TearDown() override {
    ticks_->Close();
    events_->Close();
    // After a panic the reporter never closes done_, so waiting would use up the 30 s and fail. In
    // the other tests the wait keeps the fixture alive until the reporter, which uses its members,
    // has finished.
    EXPECT_TRUE(panicked_ || done_->RecvFor(30s).closed);
  }
  // One tick at base + seconds; returns once the reporter has taken it.
  void Tick(int seconds) { ASSERT_TRUE(ticks_->Send(base_ + std::chrono::seconds(seconds))); }

  CapturedLog log_;
  FakeClock clock_;
  EventTypes types_;
  std::shared_ptr<RecordingEvents> client_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<Chan<api::Event>> events_ = MakeChan<api::Event>(0);
  std::shared_ptr<Chan<Time>> ticks_ = MakeChan<Time>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
  std::shared_ptr<Chan<std::string>> panic_ = MakeChan<std::string>(1);
  bool panicked_ = false;
  // Initialised from clock_, so it has to be declared after it.
  Time base_ = clock_.Now();
};

TEST_F(ReportEventsTest, CommonTypeReachesTheApiAtMostOncePerPeriod) {
  types_.AddCommon("Database Connection Error");
  Start(1h);
  events_->Send(Ev("Database Connection Error", "first"));
  EXPECT_TRUE(client_->None());  // waits for the tick
  Tick(1);
  auto sent = client_->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "first");

  events_->Send(Ev("Database Connection Error", "ten minutes later"));
  Tick(601);
  // The queue has no buffer, so this returns only when the reporter is back from the tick at 601.
  // By then the ten-minute event has been dropped, and this one cannot have replaced it.
  events_->Send(Ev("Database Connection Error", "61 minutes after the send"));
  // Second 3661 is 3660 s after the send at second 1, just over the period of 3600 s.
  Tick(1 + 61 * 60);
  sent = client_->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "61 minutes after the send");  // the 10-minute one was dropped

  // A plain type goes out on arrival, without a tick.
  events_->Send(Ev("Agent Notice", "plain"));
  sent = client_->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "plain");

  // Closing the ticks sends a waiting common event even inside its period.
  events_->Send(Ev("Database Connection Error", "at shutdown"));
  ticks_->Close();
  ASSERT_TRUE(done_->RecvFor(30s).closed);
  sent = client_->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "at shutdown");
  // Conclusive here, because done_ has closed and the reporter sends nothing after that.
  EXPECT_TRUE(client_->None());
  EXPECT_EQ(log_.Count("created event u-plain/0 (Agent Notice)"), 1);
}

TEST_F(ReportEventsTest, FailedSendIsLoggedAndPlainEventsAreNotRetried) {
  client_->failures = 1;
  Start(1h);
  events_->Send(Ev("Agent Notice", "lost"));
  ASSERT_TRUE(client_->Next());
  events_->Send(Ev("Agent Notice", "next"));  // the reporter is past the first one
  // The failure was used up by the first event, so this one is accepted. Had the first been
  // retried, its message would turn up as a further call.
  ASSERT_TRUE(client_->Next());
  Tick(120);
  EXPECT_TRUE(client_->None());
  EXPECT_EQ(log_.Count("error sending event to API: HTTP Status Code: 503"), 1);
}

TEST_F(ReportEventsTest, DurableTypeIsRetriedUntilAccepted) {
  types_.AddDurable("Agent Crash");
  client_->failures = 2;
  Start(1h);
  ASSERT_TRUE(clock_.AwaitSleepers(1));  // the durable sender waits for its retry time
  events_->Send(Ev("Agent Crash", "crash"));
  ASSERT_TRUE(client_->Next());  // sent at once, fails
  // Two failures are set up: the first send at 0 s and the retry at 60 s use them, and the retry
  // at 120 s is accepted. Each pass waits for the sender to sleep before moving the clock, so that
  // its retry time has been set.
  for (int attempt = 2; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(60s);
    auto again = client_->Next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "crash");
  }
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(60s);  // accepted on the third attempt: nothing is left to retry
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_TRUE(client_->None());
}

TEST_F(ReportEventsTest, DurableTypeRegisteredAfterTheStartPanics) {
  Start(1h);
  events_->Send(Ev("Agent Notice", "plain"));  // the reporter runs
  // Proves that the reporter is past its check for durable types. Without this wait the type could
  // be registered before the check, a sender would be started and no panic would follow.
  ASSERT_TRUE(client_->Next());
  types_.AddDurable("Agent Crash");
  events_->Send(Ev("Agent Crash", "late"));
  auto text = panic_->RecvFor(30s);
  ASSERT_TRUE(text.value);
  EXPECT_EQ(*text.value, "Event registered after ReportEvents");
  // Tells TearDown not to wait for done_. Set only after the text has arrived, so a missing panic
  // still shows up as a failure there.
  panicked_ = true;
}

class AgentEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    api::SetBaseUri(standin_.BaseUrl());
    client_ = api::Client::NewClient("tok-SECRET");
    client_->SetTimeout(20s);
  }
  // Returns the body of the one request made since the last call. Clearing the record lets the
  // next call count from zero again.
  json OnlyBody() {
    json recs = standin_.Requests();
    standin_.Clear();
    EXPECT_EQ(recs.size(), 1u);
    // An expectation does not stop the function, so an empty record has to be caught before the
    // first entry is read.
    if (recs.empty()) return json();
    EXPECT_EQ(recs[0]["method"], "POST");
    EXPECT_EQ(recs[0]["path"], "/v2/events");
    return json::parse(recs[0]["body"].get<std::string>());
  }

  CapturedLog log_;
  standin::ApiStandIn standin_;
  std::shared_ptr<api::Client> client_;
  FakeClock clock_;
};

TEST_F(AgentEventsTest, StartupAndShutdownEventsCarryTheirFields) {
  auto events = ApiEventCreator(client_);
  SendStartupEvent(*events, 42, "nv-vitess-metrics", "1.9.124", clock_);
  json body = OnlyBody();
  EXPECT_EQ(body["type"], "Agent Startup");
  EXPECT_EQ(body["level"], "info");
  EXPECT_EQ(body["message"], "nv-vitess-metrics starting version 1.9.124");
  EXPECT_EQ(body["start"], ts::Now(clock_));
  EXPECT_THAT(body["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(log_.Count("sent agent startup event to API"), 1);

  // The adapter plugs into the orderly shutdown.
  ShutdownEventSender sender(events, clock_);
  // Goes the way of a real shutdown: RunShutdown calls the adapter, which passes the host and
  // message on with its own client and clock. The mark shows that the notifier reported no error.
  auto marks = supervise::RunShutdown(SIGTERM, sender, 42, "nv-vitess-metrics", "1.9.124", nullptr,
                                      supervise::kShutdownTimeout);
  EXPECT_EQ(marks.event, "[event:sent]");
  body = OnlyBody();
  EXPECT_EQ(body["type"], "Agent Shutdown");
  EXPECT_EQ(body["level"], "info");
  EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("stopped: signal received"));
  EXPECT_EQ(log_.Count("sending shutdown event"), 1);
}

TEST_F(AgentEventsTest, FailuresAreLoggedAndReturned) {
  // No limit on the number of uses, so the start-up and the shutdown event both fail.
  standin_.Script({{"method", "POST"}, {"path", "/v2/events"}, {"status", 500}});
  auto events = ApiEventCreator(client_);
  SendStartupEvent(*events, 42, "nv-x", "1", clock_);
  EXPECT_EQ(log_.Count("could not send agent startup event to API"), 1);
  // The start-up function returns nothing and its failure shows only in the log, while the
  // shutdown function also hands the error to its caller.
  Error err = SendShutdownEvent(*events, 42, "bye", clock_);
  EXPECT_THAT(err.message(), HasSubstr("HTTP Status Code: 500"));
  EXPECT_EQ(log_.Count("could not send shutdown event: HTTP Status Code: 500"), 1);
  EXPECT_THAT(log_.Text(), testing::Not(HasSubstr("tok-SECRET")));
}

}  // namespace
}  // namespace nv::report
