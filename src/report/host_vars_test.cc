/*
 * Drives the sender on a fake clock, one second per tick, and checks when it sends, what it sends
 * and what it logs or reports as status. The fixture runs the sender as its own task on an
 * unbuffered queue, and a recording client passes each request back over a channel. Tests step the
 * clock, then settle the sender before looking at its status, because a request is recorded before
 * the sender has handled the answer. The last test uses the real API client against a test server
 * instead of the recorder.
 */
#include "report/host_vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "core/task.h"
#include "core/ts.h"
#include "report/testing_log.h"

namespace nv::report {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A VarsClient that hands each request (with the clock's second) to the test and fails the
// first `failures` calls.
class RecordingVars : public VarsClient {
 public:
  explicit RecordingVars(Clock& clock) : clock_(clock) {}
  api::ApiResult ReportVariables(uint64_t host, const Variables& vars) override {
    EXPECT_EQ(host, 42u);
    api::ApiResult r;
    {
      std::lock_guard lock(mu_);
      if (failures > 0) {
        failures--;
        r.error = Error("HTTP Status Code: 502 Bad Gateway [sending 20 bytes]");
      } else {
        r.response = api::ApiResponse{200, "200 OK", {}};
      }
    }
    // Sent after the lock is released but before the result returns, so a test that receives the
    // call can't assume that the sender has acted on the answer yet.
    calls->Send(Call{ts::Now(clock_), vars});
    return r;
  }
  struct Call {
    Ts at;
    Variables vars;
  };
  std::shared_ptr<Chan<Call>> calls = MakeChan<Call>(100);
  std::mutex mu_;
  int failures = 0;

 private:
  Clock& clock_;
};

class SendVarsTest : public testing::Test {
 protected:
  // The ticker must already be waiting on the fake clock, or the first Advance could pass it by.
  void SetUp() override { ASSERT_TRUE(clock_.AwaitWaits(1)); }
  void Start(VarsOptions options) {
    options.checkins = &checkins_;
    Go("SendVarsToAPI", [this, options] {
      SendVarsToAPI(vars_, client_, 42, ticker_, false, options);
      done_->Close();
    });
  }
  void TearDown() override {
    // Closing the queue alone would leave a sender with pending variables waiting for a tick, so
    // the ticker is stopped too.
    vars_->Close();
    ticker_->Stop();
    EXPECT_TRUE(done_->RecvFor(30s).closed);
    EXPECT_TRUE(ticker_->LoopDone()->RecvFor(30s).closed);
  }
  // Moves to t0 + s, one tick at a time.
  void StepTo(int s) {
    while (now_ < s) {
      // The count is read before the advance, so that waiting for one more shows the ticker has
      // handled this second and waits again.
      uint64_t waits = clock_.Waits();
      clock_.Advance(1s);
      now_++;
      ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
    }
  }
  // Returns once the sender has finished what it was doing: an empty batch changes nothing,
  // and the sender takes it only between two steps of its work.
  void Settle() { ASSERT_TRUE(vars_->Send(Variables{})); }
  int Second(const RecordingVars::Call& c) const { return static_cast<int>(c.at - t0_); }

  CapturedLog log_;
  // Must stay above t0_, ticker_, checkins_ and client_, which are initialised from it.
  FakeClock clock_;
  Ts t0_ = ts::Now(clock_);
  int now_ = 0;
  std::shared_ptr<ticker::Ticker> ticker_ = ticker::New(1s, 1s, clock_);
  Checkins checkins_{clock_};
  std::shared_ptr<RecordingVars> client_ = std::make_shared<RecordingVars>(clock_);
  // Capacity 0 makes Send wait until the sender takes the batch, which Settle relies on.
  std::shared_ptr<Chan<Variables>> vars_ = MakeChan<Variables>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
};

TEST_F(SendVarsTest, EachBatchPushesTheSendBackAtMostTenTimes) {
  Start({.random = [] { return 7; }});
  for (int s = 1; s <= 11; s++) {
    StepTo(s);
    ASSERT_TRUE(vars_->Send(Variables{{"v" + std::to_string(s), "x"}}));
    // Without this the clock could move on before the sender has set the new period.
    Settle();
  }
  StepTo(15);  // five seconds after the tenth batch
  auto call = client_->calls->RecvFor(30s).value;
  ASSERT_TRUE(call);
  // Batch n at second n sets the send for n + 5, up to n = 10; the eleventh no longer moves it.
  EXPECT_EQ(Second(*call), 15);
  EXPECT_EQ(call->vars.size(), 11u);
  // The variables are listed in key order. The line is written at the tenth batch, so v11, which
  // would sort between v10 and v2, is absent.
  EXPECT_EQ(log_.Count("SendVarsToAPI hammered by map[v1:x v10:x v2:x"), 1);
  EXPECT_EQ(log_.Count("sending 11 variables to API"), 1);
  Settle();
  EXPECT_EQ(checkins_.Tasks().at("SendVarsToAPI").status, "OK");

  // After a send the subscription is silent until new variables come.
  StepTo(15 + 307 + 5);
  EXPECT_TRUE(client_->calls->TryRecv().empty());
  ASSERT_TRUE(vars_->Send(Variables{{"late", "y"}}));
  Settle();
  StepTo(now_ + 5);
  call = client_->calls->RecvFor(30s).value;
  ASSERT_TRUE(call);
  EXPECT_EQ(Second(*call), now_);
  EXPECT_EQ(call->vars, (Variables{{"late", "y"}}));
  EXPECT_EQ(log_.Count("hammered"), 1);  // once in the life of the sender
}

TEST_F(SendVarsTest, FailedSendIsRetriedAfterThePeriodWithNewVariablesToo) {
  // The sends at seconds 6 and 306 fail; the one at 315 succeeds.
  client_->failures = 2;
  Start({.random = [] { return 0; }});  // period 300 ticks
  StepTo(1);
  ASSERT_TRUE(vars_->Send(Variables{{"version", "19.0"}}));
  Settle();
  StepTo(6);
  auto call = client_->calls->RecvFor(30s).value;
  ASSERT_TRUE(call);
  EXPECT_EQ(Second(*call), 6);
  Settle();
  EXPECT_EQ(checkins_.Tasks().at("SendVarsToAPI").status, "Error");
  EXPECT_EQ(log_.Count("error sending variables: HTTP Status Code: 502"), 1);

  StepTo(6 + 300);  // retried with the period, the variables kept
  call = client_->calls->RecvFor(30s).value;
  ASSERT_TRUE(call);
  EXPECT_EQ(Second(*call), 306);
  EXPECT_EQ(call->vars, (Variables{{"version", "19.0"}}));

  StepTo(310);
  ASSERT_TRUE(vars_->Send(Variables{{"cell", "zone1"}}));
  Settle();
  // The new batch replaces the retry due at second 606 with a send 5 ticks after second 310.
  StepTo(315);
  call = client_->calls->RecvFor(30s).value;
  ASSERT_TRUE(call);
  EXPECT_EQ(Second(*call), 315);
  EXPECT_EQ(call->vars, (Variables{{"cell", "zone1"}, {"version", "19.0"}}));
  Settle();
  EXPECT_EQ(checkins_.Tasks().at("SendVarsToAPI").status, "OK");
}

TEST_F(SendVarsTest, ClosingTheQueuesEndsTheSender) {
  Start({.random = [] { return 0; }});
  StepTo(1);
  ASSERT_TRUE(vars_->Send(Variables{{"a", "1"}}));
  Settle();
  vars_->Close();  // pending: the sender stays for the send
  StepTo(6);
  ASSERT_TRUE(client_->calls->RecvFor(30s).value);
  ASSERT_TRUE(done_->RecvFor(30s).closed);
  EXPECT_EQ(checkins_.Tasks().at("SendVarsToAPI").status, "ExitedOK");
}

TEST_F(SendVarsTest, StoppedTickerWarnsAboutUnsentVariables) {
  Start({.random = [] { return 0; }});
  StepTo(1);
  ASSERT_TRUE(vars_->Send(Variables{{"a", "1"}, {"b", "2"}}));
  Settle();
  // Stops at second 1, before the send due at second 6, so both variables are still pending.
  ticker_->Stop();
  ASSERT_TRUE(done_->RecvFor(30s).closed);
  EXPECT_EQ(log_.Count("exiting SendVarsToAPI with 2 unsent variables"), 1);
  EXPECT_TRUE(client_->calls->TryRecv().empty());
}

TEST(SendVarsApiTest, VariablesReachTheApi) {
  CapturedLog log;
  standin::ApiStandIn standin;
  ASSERT_EQ(standin.Start(), "");
  api::SetBaseUri(standin.BaseUrl());
  auto api_client = api::Client::NewClient("tok-SECRET");
  api_client->SetTimeout(20s);
  FakeClock clock;
  auto ticker = ticker::New(1s, 1s, clock);
  ASSERT_TRUE(clock.AwaitWaits(1));
  Checkins checkins(clock);
  auto vars = MakeChan<Variables>(0);
  auto done = MakeSignal();
  auto vars_client = ApiVarsClient(api_client);
  Go("SendVarsToAPI", [vars, vars_client, ticker, &checkins, done] {
    SendVarsToAPI(vars, vars_client, 42, ticker, true,
                  {.checkins = &checkins, .random = [] { return 0; }});
    done->Close();
  });
  // The map of last queued values outlives each test in the process, so with only_changes these
  // names must not have been queued earlier with the same values.
  ASSERT_TRUE(vars->Send(Variables{{"role", "primary"}, {"keyspace", "commerce"}}));
  ASSERT_TRUE(vars->Send(Variables{{"role", "primary"}}));  // unchanged: dropped
  // The second batch was taken only after the first was handled, so the send is already scheduled
  // for second 5.
  vars->Close();
  for (int s = 1; s <= 10; s++) {  // the send is due 5 s after the batch
    uint64_t waits = clock.Waits();
    clock.Advance(1s);
    ASSERT_TRUE(clock.AwaitWaits(waits + 1));
  }
  ASSERT_TRUE(done->RecvFor(30s).closed);
  auto recs = standin.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "PUT");
  EXPECT_EQ(recs[0]["path"], "/v2/hosts/42/variables");
  EXPECT_EQ(nlohmann::json::parse(recs[0]["body"].get<std::string>()),
            (nlohmann::json{{"keyspace", "commerce"}, {"role", "primary"}}));
  ticker->Stop();
  EXPECT_TRUE(ticker->LoopDone()->RecvFor(30s).closed);
}

}  // namespace
}  // namespace nv::report
