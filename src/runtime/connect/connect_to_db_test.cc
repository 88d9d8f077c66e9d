#include "runtime/connect/connect_to_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_standin/standin.h"
#include "core/select.h"
#include "log/log.h"
#include "log/testing_log.h"

namespace nv::runtime {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Must agree with the host number in kCredsPath, since the loop builds its credential requests
// from env_.host_id.
constexpr uint64_t kHost = 1;
// The type in the query is what ScriptedConnector::HostType() returns. Reading the credentials and
// storing the monitoring user both use this path, so tests tell them apart by method.
const char* const kCredsPath = "/v2/hosts/1/credentials?type=vitess";

// A fake clock that remembers the deadlines waited for, relative to its start.
class RecordingClock : public FakeClock {
 public:
  // Records the deadline before blocking, and gives up the lock first; otherwise Deadlines() and
  // AwaitDeadlines() would hang for as long as the loop sleeps.
  bool WaitUntil(WakeLatch& latch, Time deadline) override {
    {
      std::lock_guard lock(mu_);
      const auto at = std::chrono::duration_cast<seconds>(deadline - start_).count();
      // A wait entered again for the same deadline counts once, so the list has one entry for each
      // pause of the loop and PassWait can number the pauses.
      if (deadlines_.empty() || deadlines_.back() != at) deadlines_.push_back(at);
    }
    cv_.notify_all();
    return FakeClock::WaitUntil(latch, deadline);
  }
  std::vector<int64_t> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  // Blocks (in real time, up to 60 s) until `n` different deadlines were waited for.
  bool AwaitDeadlines(size_t n) {
    std::unique_lock lock(mu_);
    // The limit is in real time because the fake clock stands still until the test moves it; a
    // loop that never waits fails the test instead of hanging it.
    return cv_.wait_for(lock, seconds(60), [&] { return deadlines_.size() >= n; });
  }

 private:
  // Taken at construction, before a test moves the clock. PassWait turns the offsets back into
  // times by adding 1'700'000'000, so the fake clock has to start at that second.
  const Time start_ = Now();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> deadlines_;
};

// The id lets a test see that the connection handed back is the one the connector made.
struct Conn : DBConnection {
  explicit Conn(int id) : id(id) {}
  int id = 0;
};

// A connector that follows a script and records what it was given.
class ScriptedConnector : public Connector {
 public:
  std::string HostType() const override { return "vitess"; }
  // Hands out setup_results in order, one per call. Once they are used up, the credentials come
  // back unchanged, as if set-up had succeeded.
  Result<Credentials> SetupUser(const Credentials& creds, const std::string&) override {
    std::lock_guard lock(mu_);
    setup_calls.push_back(creds);
    if (!setup_results.empty()) {
      auto r = setup_results.front();
      setup_results.pop_front();
      return r;
    }
    return creds;
  }
  // Fails while `failures` is above zero, counting it down, then succeeds. With failures = 2, the
  // third attempt connects. A failing attempt needs a "user" entry, because at() throws without
  // one.
  ConnectAttempt TryConnecting(const Credentials& creds, const std::string& binding) override {
    std::lock_guard lock(mu_);
    tried.push_back(creds);
    bindings.push_back(binding);
    if (failures > 0) {
      --failures;
      return {nullptr, Error("connection refused for " + creds.at("user")), creds};
    }
    Credentials back = creds;
    // Marks the returned copy, so that a test can tell the credentials the connector gave back
    // from those it was given.
    back["returned"] = "yes";
    return {std::make_shared<Conn>(7), Error(), back};
  }

  // Guards the calls made on the loop's thread. Tests use the fields below without it, so they
  // must do so before the loop starts or after it has returned.
  std::mutex mu_;
  int failures = 0;
  std::deque<Result<Credentials>> setup_results;
  std::vector<Credentials> setup_calls;
  std::vector<Credentials> tried;
  std::vector<std::string> bindings;
};

// Records check-in and feature reports as lines such as "checkin Unfinished".
class Reports {
 public:
  // The hooks for the check-in and the feature keep a plain pointer to this object, so it must
  // outlive each loop that uses them.
  ConnectReporting Hooks() {
    struct Checkin : ConnectCheckin {
      explicit Checkin(Reports* r) : r(r) {}
      void Unfinished(const std::string&) override { r->Add("checkin Unfinished"); }
      void Ok() override { r->Add("checkin Ok"); }
      void Exit() override { r->Add("checkin Exit"); }
      Reports* r;
    };
    ConnectReporting hooks;
    hooks.open_checkin = [this](const std::string& name) {
      Add("open " + name);
      return std::make_shared<Checkin>(this);
    };
    hooks.set_feature = [this](DBConnectionFeature state, const std::string& text) {
      Add(state == DBConnectionFeature::kOk ? "feature Ok" : "feature SetupRequired " + text);
    };
    // The queue is held by the task that offers to it, so it outlives a test that has
    // already moved on.
    hooks.send_checkin = [q = sent] { q->Offer(Unit{}); };
    return hooks;
  }
  void Add(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Chan<Unit>> sent = MakeChan<Unit>(4);
};

class ConnectToDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new standin::ApiStandIn();
    ASSERT_EQ(standin_->Start(), "");
    api::SetBaseUri(standin_->BaseUrl());
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    env_.host_id = kHost;
    // The token is a recognisable text that a test later looks for in the log.
    env_.api = api::Client::NewClient("token-must-not-leak");
    env_.clock = &clock_;
    // A counter of its own makes the first call of each test the primary one, whatever ran earlier
    // in the process.
    env_.calls = &calls_;
    env_.uptime = [this] { return uptime_.load(); };
    env_.report = reports_.Hooks();
    // Records the exit and returns instead of ending the process, which makes ConnectToDB return
    // none.
    env_.fatal = [this](int status, const std::string& message) {
      fatal_status_ = status;
      fatal_message_ = message;
    };
  }

  std::string Fixture(const std::string& content) {
    const std::string path = standin::TempDir() + "/creds.json";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is handed out.
    std::ofstream(path) << content;
    return path;
  }

  // Requests the stand-in recorded for `path` ("" for all but the control paths).
  std::vector<json> RequestsTo(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : standin_->Requests()) {
      if (path.empty() || r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // The asserts posted so far, each decoded from its body.
  std::vector<json> Asserts() {
    std::vector<json> out;
    for (const auto& r : RequestsTo("/v2/asserts/asserts")) {
      json body = json::parse(r["body"].get<std::string>());
      // The loop sends each assert in a request of its own, so a body with more or fewer than one
      // entry is an error.
      EXPECT_TRUE(body.is_array() && body.size() == 1) << body.dump();
      out.push_back(body.at(0));
    }
    return out;
  }

  // Builds the complete body, including the fields the loop leaves at zero, so that comparing with
  // it also catches a field that was added, lost or filled by mistake.
  static json Assert(bool passed, const std::string& severity, const std::string& message,
                     uint64_t check_ts) {
    return json{{"id", 0},
                {"host", 0},
                {"assertType", 0},
                {"checkTs", check_ts},
                {"lastSeen", 0},
                {"passed", passed},
                {"suppressed", 0},
                {"userSuppressed", 0},
                {"condition", "agent.db.connection"},
                {"message", message},
                {"severity", severity}};
  }

  // Runs ConnectToDB on its own task; Result() waits for its answer.
  struct Running {
    // Room for one answer lets the thread finish its Send even when nobody receives it; otherwise
    // the join in the destructor could block.
    std::shared_ptr<Chan<std::optional<Connection>>> done = MakeChan<std::optional<Connection>>(1);
    std::shared_ptr<Signal> cancel;
    std::thread thread;
    // A failed test must not leave the loop waiting for ever.
    ~Running() {
      // Closing comes before joining, since a loop asleep on the fake clock is woken by nothing
      // else here.
      cancel->Close();
      if (thread.joinable()) thread.join();
    }
    std::optional<Connection> Result() {
      // The outer optional is empty when nothing arrived, the inner one when ConnectToDB returned
      // none. The caller gets none in both cases, but a time-out has also been recorded as a test
      // failure.
      std::optional<std::optional<Connection>> got;
      SelectOptions opts = SelectOptions::For(seconds(60));
      EXPECT_EQ(Select(opts, OnRecv(*done, got)), 0) << "ConnectToDB did not return";
      return got ? std::move(*got) : std::nullopt;
    }
  };
  std::unique_ptr<Running> Start(const Credentials& base = {}) {
    auto r = std::make_unique<Running>();
    r->cancel = cancel_;
    // `base` is copied into the thread because ConnectToDB keeps only a reference to it, and the
    // argument of Start() may be a temporary. env_ is passed by reference, so it must not be
    // changed while the loop runs.
    r->thread = std::thread([this, base, done = r->done] {
      done->Send(ConnectToDB(connector_, base, *cancel_, env_));
    });
    return r;
  }

  // Waits until the loop sleeps for the `n`th time, then moves the clock to that deadline.
  void PassWait(size_t n) {
    ASSERT_TRUE(clock_.AwaitDeadlines(n));
    // With deadlines 5 and 15, PassWait(2) sets the clock to 1'700'000'015. The count starts at
    // one and covers the whole test, not the waits since the last call.
    clock_.Set(Time(seconds(1'700'000'000 + clock_.Deadlines()[n - 1])));
  }

  static standin::ApiStandIn* standin_;
  RecordingClock clock_;
  std::atomic<uint64_t> calls_{0};
  // Atomic because a test raises it while the loop's thread may be reading it.
  std::atomic<uint32_t> uptime_{10};
  ScriptedConnector connector_;
  Reports reports_;
  std::shared_ptr<Signal> cancel_ = MakeSignal();
  ConnectEnv env_;
  int fatal_status_ = 0;
  std::string fatal_message_;
};

standin::ApiStandIn* ConnectToDBTest::standin_ = nullptr;

TEST_F(ConnectToDBTest, FileCredentialsFollowTheBinding) {
  struct Case {
    const char* name;
    const char* file;  // null: no credentials file
    const char* binding;
    const char* sources;
    const char* user;  // the user TryConnecting is given; empty: the base credentials
  };
  // An item that matches nothing leaves no source text, as db9:1 shows, while a malformed one is
  // named. A file with entries by host only has no catch-all, so the bad-item case falls back to
  // the base credentials.
  const Case cases[] = {
      {"flat catch-all", R"({"user":"u","pass":"p"})", "",
       "[file] 1 credentials, [file] using catch-all (pass,user)", "u"},
      {"exact binding", R"({"db1:3306":{"user":"one"},"*:3306":{"user":"any"}})", "db1:3306",
       "[file] 2 credentials, [file] binding db1:3306 matches (user)", "one"},
      {"wildcard host", R"({"db1:3306":{"user":"one"},"*:3306":{"user":"any"}})", "db2:3306",
       "[file] 2 credentials, [file] binding db2:3306 matches (user)", "any"},
      {"later binding item", R"({"db1:3306":{"user":"one"}})", "db9:1, db1:3306",
       "[file] 1 credentials, [file] binding db1:3306 matches (user)", "one"},
      {"bad binding item", R"({"db9:1":{"user":"nine"}})", "db1:3306,:5",
       "[file] 1 credentials, invalid binding \":5\"", ""},
      {"bad file", "user=u", "", "[file] invalid json (does not start with '{')", ""},
      {"no file", nullptr, "db1:3306", "", ""},
  };
  // Without the API the file is the only source besides the base credentials, and since the first
  // attempt succeeds, nothing waits and no second thread is needed.
  env_.fetch_config = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.credentials_file = c.file ? Fixture(c.file) : "";
    env_.binding = c.binding;
    // Makes each case a primary call again; later cases would otherwise log no sources.
    calls_ = 0;
    connector_.tried.clear();
    connector_.bindings.clear();
    log::CapturedLog log;
    auto got = ConnectToDB(connector_, {{"user", "base"}}, *cancel_, env_);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::static_pointer_cast<Conn>(got->connection)->id, 7);
    EXPECT_EQ(got->credentials.at("returned"), "yes");
    ASSERT_EQ(connector_.tried.size(), 1u);
    const Credentials& used = connector_.tried[0];
    if (*c.user) {
      EXPECT_EQ(used.at("user"), c.user);
      EXPECT_EQ(used.at("source"), "file");
    } else {
      // Base credentials are passed on untouched, without even a "source" entry.
      EXPECT_EQ(used, (Credentials{{"user", "base"}}));
    }
    // The line break in the pattern ties it to the end of the line, so an extra source would be
    // noticed. With no file the text is empty, yet the line must still appear once.
    EXPECT_EQ(log.Count("credentials sources: " + std::string(c.sources) + "\n"), 1) << log.Text();
    EXPECT_EQ(connector_.bindings[0], c.binding);
  }
  EXPECT_EQ(fatal_status_, 0);
}

TEST_F(ConnectToDBTest, ApiRequestsBackOffAndCancelEndsTheWait) {
  // A 500 keeps the loop asking for credentials, so it never gets as far as the connector.
  standin_->Script({{"path", kCredsPath}, {"status", 500}, {"body", "{}"}});
  log::CapturedLog log;
  auto running = Start();
  PassWait(1);
  PassWait(2);
  ASSERT_TRUE(clock_.AwaitDeadlines(3));
  // Requests at 0, 5 and 15 s; the loop now waits 30 s more and is cancelled meanwhile.
  EXPECT_THAT(clock_.Deadlines(), ElementsAre(5, 15, 45));
  cancel_->Close();
  EXPECT_FALSE(running->Result());
  EXPECT_EQ(RequestsTo(kCredsPath).size(), 3u);
  EXPECT_TRUE(connector_.tried.empty());
  // There is no "Unfinished" line, because that is reported between connection attempts and none
  // was made.
  EXPECT_THAT(reports_.Lines(), ElementsAre("open connectToDB", "checkin Exit"));
  // The error reporter logs the repeated failure once.
  EXPECT_EQ(log.Count("ConnectToDB: HTTP 500 can't get credentials: "), 1) << log.Text();

  // Already cancelled: no request at all.
  standin_->Clear();
  // The signal is still closed. The loop looks at it before it considers the delay, so even the
  // first request, which has a delay of zero, is not sent.
  EXPECT_FALSE(ConnectToDB(connector_, {}, *cancel_, env_));
  EXPECT_TRUE(RequestsTo(kCredsPath).empty());
}

TEST_F(ConnectToDBTest, RootCredentialsMakeAMonitoringUserAndEveryOutcomeIsAsserted) {
  standin_->Script({{"path", kCredsPath},
                    {"status", 200},
                    {"headers", {{"X-Nv-Meta-Credential-Type", "managed"}}},
                    {"body", R"({"user":"root","pass":"r00tpw","host":"db1","port":"3306",)"
                             R"("db":"app","root":"true"})"}});
  // The file adds its entry for the API's host and port.
  env_.credentials_file = Fixture(R"({"db1:3306":{"db":"filedb"}})");
  // Three attempts follow: set-up fails at 0 s, the connection fails at 5 s, and both succeed at
  // 15 s.
  connector_.setup_results.push_back(Error("cannot create user"));
  const Credentials monitor_creds{
      {"user", "monitor"}, {"pass", "m0nitorpw"}, {"host", "db1"}, {"port", "3306"}};
  connector_.setup_results.push_back(monitor_creds);
  connector_.setup_results.push_back(monitor_creds);
  connector_.failures = 1;
  log::CapturedLog log;
  auto running = Start();
  PassWait(1);  // after the failed user set-up
  PassWait(2);  // after the failed connection
  auto got = running->Result();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->credentials.at("user"), "monitor");

  ASSERT_EQ(connector_.setup_calls.size(), 3u);
  const Credentials& root = connector_.setup_calls[0];
  // File entries win over the API's: "db" becomes "filedb" and "source" becomes "file", while
  // "source_db" keeps the API's "app" because it is copied before the merge. The password, which
  // the file lacks, stays.
  EXPECT_EQ(root.at("source"), "file");
  EXPECT_EQ(root.at("source_db"), "app");
  EXPECT_EQ(root.at("db"), "filedb");
  EXPECT_EQ(root.at("pass"), "r00tpw");

  // The monitoring user reaches the API as the connector returned it, once per attempt.
  auto puts = RequestsTo(kCredsPath);
  std::vector<json> put_bodies;
  for (const auto& r : puts) {
    if (r["method"] == "PUT") put_bodies.push_back(json::parse(r["body"].get<std::string>()));
  }
  const json monitor = {
      {"user", "monitor"}, {"pass", "m0nitorpw"}, {"host", "db1"}, {"port", "3306"}};
  // Each attempt begins again with the root credentials from the API, so the user is set up and
  // stored anew. The first attempt stores nothing, as its set-up failed.
  EXPECT_THAT(put_bodies, ElementsAre(monitor, monitor));

  const uint64_t t0 = 1'700'000'000;
  EXPECT_THAT(
      Asserts(),
      ElementsAre(Assert(false, "warn",
                         "Could not setup monitoring-user using provided root "
                         "credentials: cannot create user",
                         t0),
                  Assert(false, "crit",
                         "Could not connect to database using provided file credentials: "
                         "connection refused for monitor",
                         t0 + 5),
                  Assert(true, "warn", "Connected to the database successfully.", t0 + 15)));
  EXPECT_THAT(reports_.Lines(),
              ElementsAre("open connectToDB", "checkin Unfinished",
                          "feature SetupRequired Can't connect to DB; check credentials",
                          "checkin Unfinished",
                          "feature SetupRequired Can't connect to DB; check credentials",
                          "checkin Ok", "feature Ok", "checkin Exit"));
  // The check-in is sent from its own task and may come after the connection is returned, hence
  // the wait.
  std::optional<Unit> sent;
  EXPECT_EQ(Select(SelectOptions::For(seconds(60)), OnRecv(*reports_.sent, sent)), 0);

  const std::string text = log.Text();
  // The list after "managed" shows key names only, and lacks "source" and "source_db" because it
  // is made before they are added.
  EXPECT_THAT(text, HasSubstr("credentials sources: [file] 1 credentials, [api] managed "
                              "(db,host,pass,port,root,user), [file] API db1:3306 matches (db)\n"));
  EXPECT_THAT(text, HasSubstr("base credentials: map[string]string{"));
  EXPECT_THAT(text, HasSubstr("\"pass\":\"****\""));
  for (const char* secret : {"r00tpw", "m0nitorpw", "token-must-not-leak"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(ConnectToDBTest, MissingCredentialsAreAssertedOnlyAfterFiveMinutes) {
  standin_->Script({{"path", kCredsPath}, {"status", 200}, {"body", "{}"}});
  connector_.failures = 2;
  log::CapturedLog log;
  auto running = Start({{"user", "base"}, {"pass", "basepw"}});
  PassWait(1);
  uptime_ = 301;
  PassWait(2);
  ASSERT_TRUE(running->Result());
  // An empty answer gives no API credentials, so a failed attempt is asserted only when uptime is
  // above 300 s. The failure at 0 s, with uptime 10, sends nothing; the one at 5 s is asserted
  // with uptime 301.
  EXPECT_THAT(
      Asserts(),
      ElementsAre(
          Assert(false, "crit", "Did not find any credentials for connecting to the database.",
                 1'700'000'005),
          Assert(true, "warn", "Connected to the database successfully.", 1'700'000'015)));
  ASSERT_EQ(connector_.tried.size(), 3u);
  EXPECT_EQ(connector_.tried[0].at("user"), "base");
  EXPECT_THAT(log.Text(), HasSubstr("base credentials: "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("basepw")));
}

TEST_F(ConnectToDBTest, FailedAttemptsAreLoggedRateLimited) {
  standin_->Script({{"path", kCredsPath}, {"status", 200}, {"body", "{}"}});
  // Attempts fall at 0, 5, 15 and 45 s, and the last one connects.
  connector_.failures = 3;
  log::CapturedLog log;
  auto running = Start({{"user", "base"}, {"pass", "basepw"}});
  PassWait(1);
  PassWait(2);
  PassWait(3);
  ASSERT_TRUE(running->Result());
  ASSERT_EQ(connector_.tried.size(), 4u);
  // Three failures with the same error within five minutes: one line.
  EXPECT_EQ(log.Count("ConnectToDB: connection attempt failed: connection refused for base"), 1)
      << log.Text();
  EXPECT_THAT(log.Text(), Not(HasSubstr("basepw")));
}

TEST_F(ConnectToDBTest, WithoutFetchConfigAFailureIsFatalAndMasked) {
  env_.fetch_config = false;
  env_.binding = "db1:3306";
  connector_.failures = 1;
  log::CapturedLog log;
  // Administrator credentials from the environment are used as they are.
  const Credentials base{
      {"user", "admin"}, {"pass", "adm1npw"},      {"host", "h"}, {"port", "1"}, {"db", "d"},
      {"root", "true"},  {"source", "environment"}};
  // The "environment" source is what skips the user set-up here; with another source, "root" set
  // to "true" would lead to SetupUser.
  EXPECT_FALSE(ConnectToDB(connector_, base, *cancel_, env_));
  EXPECT_TRUE(connector_.setup_calls.empty());
  EXPECT_EQ(fatal_status_, 2);
  EXPECT_EQ(
      fatal_message_,
      "cannot connect to db @ {admin:****@h:1/d} + {db1:3306} : connection refused for admin");
  // The fatal path returns before the failure assert is sent, so the API is not contacted at all.
  EXPECT_TRUE(RequestsTo("").empty());
  EXPECT_THAT(log.Text(), Not(HasSubstr("adm1npw")));
}

TEST_F(ConnectToDBTest, OnlyThePrimaryCallLogsSourcesAndSendsACheckin) {
  env_.fetch_config = false;
  env_.credentials_file = Fixture(R"({"user":"u","pass":"p"})");
  log::CapturedLog log;
  ASSERT_TRUE(ConnectToDB(connector_, {}, *cancel_, env_));
  std::optional<Unit> sent;
  // Takes the first call's token before the second call starts, so a token found later could only
  // come from the second.
  EXPECT_EQ(Select(SelectOptions::For(seconds(60)), OnRecv(*reports_.sent, sent)), 0);
  ASSERT_TRUE(ConnectToDB(connector_, {}, *cancel_, env_));
  // The second call has its own loop with no memory of what was logged, so only its not being the
  // primary call keeps it quiet.
  EXPECT_EQ(log.Count("credentials sources:"), 1);
  EXPECT_EQ(log.Count("base credentials:"), 1);
  // The second call's task would have queued by now had it been started; the first task's
  // token was taken above.
  auto left = reports_.sent->TryRecv();
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace nv::runtime
