// The built agent against a hostile aggregator: a Unix socket that accepts connections and
// never reads from them. The agent must keep polling the server, show the failure in its
// check-in and self-metrics, take the aggregator back once it reads again, and stop cleanly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_standin/standin.h"
#include "config/testutil/subprocess.h"
#include "vitess/testutil/e2e.h"
#include "vitess/testutil/spawned.h"

namespace nv::telemetry::aggregator {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using vitess::testutil::Spawned;

constexpr char kCheckin[] = "aggregator.SendToAggregator";
constexpr seconds kStallFor{120};

// A Unix stream listener that takes every connection and never reads a byte. Accepting is
// done by the test's own waits (no thread), each time it polls.
class StalledPeer {
 public:
  explicit StalledPeer(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 64) == 0;
  }
  ~StalledPeer() { Stop(); }
  bool ok() const { return ok_; }
  void AcceptPending() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      held_.push_back(c);
    }
  }
  size_t accepted() const { return held_.size(); }
  void Stop() {
    for (int c : held_) close(c);
    held_.clear();
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> held_;
};

class StalledAggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = config::testutil::TempDir();
    ASSERT_EQ(api_.Start(), "");
    api_.Script({{"method", "GET"},
                 {"path", "/v2/hosts/7/agents/nv-vitess-metrics/config"},
                 {"body", "{}"}});
    api_.Script(
        {{"method", "PUT"}, {"path", "/v2/hosts/7/cluster"}, {"body", R"({"cluster": 42})"}});
    ASSERT_TRUE(
        vitess::testutil::StartServer(server_, "vtgate", {"--qps", "5"}, dir_ + "/server.out"));
    port_ = vitess::testutil::PrintedPort(server_.Output());
    ASSERT_GT(port_, 0);
  }

  std::string Sock() const { return dir_ + "/aggr.sock"; }

  bool StartAgent(Spawned& agent) {
    const auto args = vitess::testutil::AgentArgs({.token = "e2e-token-stall",
                                                   .api_url = api_.BaseUrl(),
                                                   .server_port = port_,
                                                   .aggr = Sock(),
                                                   .dir = dir_});
    return vitess::testutil::StartAgent(agent, args,
                                        dir_ + "/agent" + std::to_string(agents_++) + ".log");
  }

  // Starts the agent with `peer` in the aggregator's place and waits (accepting what the
  // agent connects) until it logs that the aggregator takes nothing.
  void StartAgainstStalledPeer(StalledPeer& peer, Spawned& agent) {
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(StartAgent(agent));
    ASSERT_TRUE(agent.WaitOutput(
        [&](const std::string& out) {
          peer.AcceptPending();
          return out.find("the aggregator does not take metrics") != std::string::npos;
        },
        seconds(60)))
        << agent.Output();
  }

  // How many times the server was asked for its variables.
  int DebugVarsRequests() {
    json stats = json::parse(standin::RawHttp(port_, "GET", "/standin/stats"), nullptr, false);
    if (!stats.is_object() || !stats.contains("/debug/vars")) return 0;
    return stats["/debug/vars"].get<int>();
  }

  // The newest check-in record of a task, or null.
  json CheckinTask(const std::string& task) {
    json found;
    for (const auto& r : api_.Requests()) {
      if (r["method"] != "POST" || !r["path"].get<std::string>().ends_with("/checkin")) continue;
      json body = json::parse(r["body"].get<std::string>(), nullptr, false);
      if (!body.is_object() || !body.contains("tasks")) continue;
      for (const auto& t : body["tasks"]) {
        if (t["name"] == task) found = t;
      }
    }
    return found;
  }

  // Stops the agent; the orderly shutdown must end within 5.5 s with a clean clean-up.
  void Terminate(Spawned& agent) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(vitess::testutil::StopAgent(agent));
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "shutdown took " << took.count() << " ms\n";
    vitess::testutil::ExpectCleanExit(agent.Output(), /*or_during_startup=*/false);
  }

  std::string dir_;
  standin::ApiStandIn api_;
  Spawned server_;
  int port_ = 0;
  int agents_ = 0;
};

// The long run: the stall shows in the log and, at the next check-in, as "Error" of the
// sender's check-in, while the server is still polled every second; then a reading
// aggregator takes the place of the stalled one and receives the running total of drops.
TEST_F(StalledAggregatorTest, KeepsPollingReportsTheStallAndRecovers) {
  StalledPeer peer(Sock());
  Spawned agent;
  ASSERT_NO_FATAL_FAILURE(StartAgainstStalledPeer(peer, agent));
  auto stalled_at = std::chrono::steady_clock::now();
  int polls_at_stall = DebugVarsRequests();

  // Two minutes of stall, and at least one check-in that shows it.
  json task;
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        peer.AcceptPending();
        task = CheckinTask(kCheckin);
        return task.is_object() && task["status"] == "Error" &&
               std::chrono::steady_clock::now() - stalled_at >= kStallFor;
      },
      kStallFor + seconds(90)))
      << agent.Output();
  EXPECT_THAT(task["event"].get<std::string>(), HasSubstr("i/o timeout"));
  json polling = CheckinTask("getDebugVars");
  ASSERT_TRUE(polling.is_object());
  EXPECT_EQ(polling["status"], "OK");
  // Polling goes on at about one request a second while the aggregator takes nothing.
  auto stalled_for =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - stalled_at).count();
  int polls = DebugVarsRequests() - polls_at_stall;
  std::cout << "stalled for " << stalled_for << " s: " << polls << " /debug/vars requests, "
            << peer.accepted() << " connections accepted and never read\n";
  EXPECT_GE(polls, stalled_for * 3 / 4);

  // The aggregator reads again: the sender comes back and reports what it dropped.
  peer.Stop();
  Spawned aggregator;
  ASSERT_TRUE(vitess::testutil::StartAggregator(aggregator, Sock(), dir_ + "/aggregator.out"));
  ASSERT_TRUE(aggregator.WaitContains(".metrics_dropped.total ", seconds(30)))
      << aggregator.Output() << agent.Output();
  ASSERT_TRUE(agent.WaitContains("the aggregator takes metrics again", seconds(10)));
  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
}

// Stopping while the aggregator is stalled: the sender is never stuck for longer than one
// write time-out, so the shutdown ends cleanly and in time.
TEST_F(StalledAggregatorTest, StopsCleanlyWhileTheAggregatorIsStalled) {
  StalledPeer peer(Sock());
  Spawned agent;
  ASSERT_NO_FATAL_FAILURE(StartAgainstStalledPeer(peer, agent));
  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
}

}  // namespace
}  // namespace nv::telemetry::aggregator
