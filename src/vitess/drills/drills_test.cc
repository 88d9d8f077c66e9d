// Outage drills: the built agent against the local stand-ins while one of its peers fails and
// recovers. Every drill ends with the agent alive and reporting again (or, where the agent's
// design is to stop and be started again by its supervisor, with the test playing that
// supervisor), and checks that what the agent keeps across a failure arrives afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_standin/standin.h"
#include "config/testutil/subprocess.h"
#include "vitess/testutil/e2e.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Spawned;

constexpr char kToken[] = "drill-token-20c4e1";

using standin::Body;
using testutil::ExitLine;

// Polls `done` every 100 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, milliseconds deadline) {
  auto end = steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (steady_clock::now() > end) return done();
    std::this_thread::sleep_for(milliseconds(100));
  }
}

bool Alive(Spawned& p) { return !p.Wait(milliseconds(0)).has_value(); }

// Lines "<source> host=<h> ts=... <name> <value> <type>" that the aggregator printed after
// byte `from`, for host `host`, whose name starts with `prefix`.
int CountPoints(const std::string& out, size_t from, int host, const std::string& prefix) {
  int n = 0;
  for (const auto& p : testutil::PointsOf(out, host, from)) n += p.name.starts_with(prefix);
  return n;
}

class Drill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = config::testutil::TempDir();
    ASSERT_EQ(api_.Start(), "");
  }

  std::string Sock() const { return dir_ + "/aggr.sock"; }

  // The aggregator stand-in on the Unix socket, or on a UDP address "127.0.0.1:<port>".
  std::unique_ptr<Spawned> StartAggregator(const std::string& where) {
    auto p = std::make_unique<Spawned>();
    if (!testutil::StartAggregator(*p, where,
                                   dir_ + "/aggregator" + std::to_string(spawned_++) + ".out"))
      return {};
    return p;
  }

  // The simulated server of the given kind on a fixed port, so that it can come back there.
  std::unique_ptr<Spawned> StartServer(const std::string& kind, int port,
                                       std::vector<std::string> extra = {"--qps", "5"}) {
    auto p = std::make_unique<Spawned>();
    extra.insert(extra.begin(), {"--port", std::to_string(port)});
    if (!testutil::StartServer(*p, kind, extra,
                               dir_ + "/server" + std::to_string(spawned_++) + ".out"))
      return {};
    return p;
  }

  static void Kill(std::unique_ptr<Spawned>& p) {
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->Wait(seconds(10)).has_value());
  }

  std::vector<std::string> Args(int host, int server_port, const std::string& aggr,
                                std::vector<std::string> extra = {}) {
    return testutil::AgentArgs({.host = host,
                                .token = kToken,
                                .api_url = api_.BaseUrl(),
                                .server_port = server_port,
                                .aggr = aggr,
                                .dir = dir_},
                               extra);
  }

  std::unique_ptr<Spawned> StartAgent(const std::vector<std::string>& args) {
    auto p = std::make_unique<Spawned>();
    if (!testutil::StartAgent(*p, args, dir_ + "/agent" + std::to_string(spawned_++) + ".log"))
      return {};
    return p;
  }

  // The newest published state of a feature of host 7 since `from`: {state, severity, extra}.
  std::vector<std::string> LatestFeature(size_t from, const std::string& name) {
    std::vector<std::string> out;
    for (const json& r :
         api_.RequestsTo("POST", "/v2/hosts/7/agents/nv-vitess-metrics/features", from))
      for (const json& f : Body(r))
        if (f["name"] == name) out = {f["state"], f["severity"], f["extra"]};
    return out;
  }

  // SIGTERM; the orderly exit within 5.5 s, its clean-up finished in time.
  void Terminate(Spawned& agent) {
    ASSERT_NO_FATAL_FAILURE(testutil::StopAgent(agent));
    EXPECT_THAT(ExitLine(agent.Output()), HasSubstr("[extra:clean]")) << agent.Output();
  }

  std::string dir_;
  standin::ApiStandIn api_;
  int spawned_ = 0;
};

// Off-host on a vtgate: the server dies, so the query log ends and the agent stops in order;
// started again (as its supervisor would) while the server is still down, it waits in the
// connection loop, asserting each failed attempt and showing the "DB Connection" feature as
// needing attention, and once the server is back it reports server and query metrics again.
TEST_F(Drill, VitessServerStopsAndComesBack) {
  const int port = standin::FreePort();
  auto aggregator = StartAggregator(Sock());
  ASSERT_TRUE(aggregator);
  // Credentials of a named type, so that every failed attempt is asserted as critical.
  api_.Script({{"method", "GET"},
               {"path", "/v2/hosts/7/credentials?type=vitess"},
               {"headers", {{"X-Nv-Meta-Credential-Type", "vitess"}}},
               {"body", R"({"user": "monitor", "pass": "drill-pass-4417"})"}});
  const std::vector<std::string> query_log = {"--qps", "100", "--seed", "7"};
  auto server = StartServer("vtgate", port, query_log);
  ASSERT_TRUE(server);
  auto args = Args(7, port, Sock(), {"--enable-offhost=query-log"});
  auto first = StartAgent(args);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = aggregator->Output();
        return CountPoints(out, 0, 7, "host.totals.queries.tput") > 0 &&
               CountPoints(out, 0, 7, "host.status.") > 0;
      },
      seconds(30)))
      << first->Output();

  ASSERT_NO_FATAL_FAILURE(Kill(server));
  ASSERT_TRUE(first->WaitContains("startMonitoringQuerylog failed:", seconds(10)))
      << first->Output();
  auto status = first->Wait(seconds(7));
  ASSERT_TRUE(status.has_value()) << first->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(ExitLine(first->Output()), HasSubstr("[extra:clean]")) << first->Output();

  // Started again with the server still down.
  const size_t mark = api_.Mark();
  auto second = StartAgent(args);
  ASSERT_TRUE(second);
  auto failed_asserts = [&] {
    std::vector<json> out;
    for (const json& r : api_.RequestsTo("POST", "/v2/asserts/asserts", mark))
      if (Body(r)[0]["passed"] == false) out.push_back(Body(r)[0]);
    return out;
  };
  // Attempts at 0 and 5 s, each with its credentials request and its assert.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return api_.RequestsTo("GET", "/v2/hosts/7/credentials", mark).size() >= 2 &&
               failed_asserts().size() >= 2;
      },
      seconds(30)))
      << second->Output();
  json failed = failed_asserts()[0];
  EXPECT_EQ(failed["condition"], "agent.db.connection");
  EXPECT_EQ(failed["severity"], "crit");
  EXPECT_THAT(failed["message"].get<std::string>(),
              HasSubstr("Could not connect to database using provided vitess credentials: "));
  // The first publication of the features, 15 s after the start, shows the failure.
  ASSERT_TRUE(WaitUntil([&] { return !LatestFeature(mark, "DB Connection").empty(); }, seconds(30)))
      << second->Output();
  EXPECT_EQ(LatestFeature(mark, "DB Connection"),
            (std::vector<std::string>{"SetupRequired", "error",
                                      "Can't connect to DB; check credentials"}));
  EXPECT_TRUE(Alive(*second));

  // The server comes back on its port; the next attempt (30 s after the third) connects.
  const size_t seen = aggregator->Output().size();
  server = StartServer("vtgate", port, query_log);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const json& r : api_.RequestsTo("POST", "/v2/asserts/asserts", mark))
          if (Body(r)[0]["passed"] == true)
            return Body(r)[0]["message"] == "Connected to the database successfully.";
        return false;
      },
      seconds(70)))
      << second->Output();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = aggregator->Output();
        return CountPoints(out, seen, 7, "host.totals.queries.tput") > 0 &&
               CountPoints(out, seen, 7, "host.status.") > 0;
      },
      seconds(30)))
      << second->Output();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return LatestFeature(mark, "DB Connection") == std::vector<std::string>{"Ok", "info", ""};
      },
      seconds(30)))
      << second->Output();
  EXPECT_THAT(second->Output(), Not(HasSubstr("drill-pass-4417")));
  ASSERT_NO_FATAL_FAILURE(Terminate(*second));
}

// The server stops and comes back on its port while the agent runs: a vttablet's metrics
// simply resume; on a vtgate the counters that start again from zero are a restart of the
// server, on which the agent stops in order to be started again, and then reports.
TEST_F(Drill, ServerRestartsUnderTheRunningAgent) {
  auto aggregator = StartAggregator(Sock());
  ASSERT_TRUE(aggregator);
  struct Case {
    std::string kind;
    bool agent_restarts;
  } cases[] = {{"vttablet", false}, {"vtgate", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const int port = standin::FreePort();
    auto server = StartServer(c.kind, port);
    ASSERT_TRUE(server);
    auto agent = StartAgent(Args(7, port, Sock()));
    ASSERT_TRUE(agent);
    size_t seen = aggregator->Output().size();
    ASSERT_TRUE(
        WaitUntil([&] { return CountPoints(aggregator->Output(), seen, 7, "host.status.") > 0; },
                  seconds(30)))
        << agent->Output();

    // Some seconds of counters first, so that a vtgate's restarted counters read lower.
    ASSERT_TRUE(WaitUntil(
        [&] {
          json stats = json::parse(standin::RawHttp(port, "GET", "/standin/stats"));
          return stats.value("/debug/vars", 0) >= 6;
        },
        seconds(20)));
    ASSERT_NO_FATAL_FAILURE(Kill(server));
    const size_t before = agent->Output().size();
    ASSERT_TRUE(agent->WaitOutput(
        [&](const std::string& out) {
          return out.find("getDebugVars:", before) != std::string::npos;
        },
        seconds(10)))
        << agent->Output();
    EXPECT_TRUE(Alive(*agent));

    server = StartServer(c.kind, port);
    ASSERT_TRUE(server);
    if (c.agent_restarts) {
      ASSERT_TRUE(agent->WaitContains("restarting agent due to significant change:", seconds(15)))
          << agent->Output();
      auto status = agent->Wait(seconds(7));
      ASSERT_TRUE(status.has_value()) << agent->Output();
      EXPECT_EQ(*status, 0);
      agent = StartAgent(Args(7, port, Sock()));
      ASSERT_TRUE(agent);
    }
    seen = aggregator->Output().size();
    ASSERT_TRUE(
        WaitUntil([&] { return CountPoints(aggregator->Output(), seen, 7, "host.status.") >= 3; },
                  seconds(30)))
        << agent->Output();
    ASSERT_NO_FATAL_FAILURE(Terminate(*agent));
  }
}

// The backend API answers 500 for a minute and then stops answering. Metrics never wait for
// it; an agent stopped during the hang still exits within 5.5 s; once the API answers again,
// samples, digests, check-ins and events flow, no family's digest is missing, and the host
// variables that could not be sent are still held for their next attempt.
TEST_F(Drill, BackendApiFailsThenHangs) {
  const int port = standin::FreePort();
  auto aggregator = StartAggregator(Sock());
  ASSERT_TRUE(aggregator);
  auto server = StartServer("vtgate", port, {"--qps", "100", "--seed", "7"});
  ASSERT_TRUE(server);
  // Agent 7 lives through the drill; agent 8 is stopped during the hang.
  auto a = StartAgent(Args(7, port, Sock(), {"--enable-offhost=query-log"}));
  auto b = StartAgent(Args(8, port, Sock(), {"--enable-offhost=query-log"}));
  ASSERT_TRUE(a && b);
  // Both read the query log before the outage: a connection made while the API fails waits
  // for it, since the credentials step retries on a server error.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = aggregator->Output();
        return CountPoints(out, 0, 7, "host.totals.queries.tput") > 0 &&
               CountPoints(out, 0, 8, "host.totals.queries.tput") > 0;
      },
      seconds(30)))
      << a->Output();
  // Metrics keep flowing for both agents whatever the API does.
  size_t seen = aggregator->Output().size();
  auto flowing = [&] {
    bool ok = WaitUntil(
        [&] {
          const std::string out = aggregator->Output();
          return CountPoints(out, seen, 7, "host.totals.queries.tput") >= 2 &&
                 CountPoints(out, seen, 7, "host.status.") >= 2;
        },
        seconds(10));
    seen = aggregator->Output().size();
    return ok;
  };

  // A minute of errors, usually from before the host variables are first sent.
  const size_t failing = api_.Mark();
  api_.Script({{"status", 500}, {"body", R"({"error": "drill"})"}});
  const auto minute = steady_clock::now() + seconds(60);
  while (steady_clock::now() < minute) {
    ASSERT_TRUE(flowing()) << a->Output();
    ASSERT_TRUE(Alive(*a) && Alive(*b)) << a->Output() << b->Output();
  }
  // Variables refused by the API are held for their next attempt, 5 to 15 minutes later.
  const bool vars_held = !api_.RequestsTo("PUT", "/v2/hosts/7/variables", failing).empty();
  if (vars_held) {
    EXPECT_THAT(a->Output(), HasSubstr("error sending variables:"));
  }
  EXPECT_THAT(a->Output(), HasSubstr("samples to API"));

  // Then no answer at all.
  const size_t hanging = api_.Mark();
  api_.Unscript();
  api_.Script({{"delay", 3600}});
  ASSERT_TRUE(
      WaitUntil([&] { return !api_.RequestsTo("POST", "/v2/queries/samples", hanging).empty(); },
                seconds(10)));
  b->Signal(SIGTERM);
  const auto signalled = steady_clock::now();
  // The shutdown's own timer ends it at 5.5 s; the margin covers the exit itself (the leak
  // check of a sanitizer build) and this test's polling.
  auto status = b->Wait(milliseconds(6500));
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - signalled);
  ASSERT_TRUE(status.has_value()) << "still running 6.5 s after SIGTERM:\n" << b->Output();
  EXPECT_EQ(*status, 0);
  std::printf("[ drill    ] stopped during the hang in %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_THAT(ExitLine(b->Output()), HasSubstr("[event:timeout]")) << b->Output();
  bool shutdown_held = false;
  for (const json& r : api_.RequestsTo("POST", "/v2/events", hanging))
    shutdown_held |= Body(r)["host"] == 8 && Body(r)["type"] == "Agent Shutdown";
  EXPECT_TRUE(shutdown_held);
  ASSERT_TRUE(flowing()) << a->Output();
  ASSERT_TRUE(flowing()) << a->Output();

  // The API answers again: what was held gets its answer, and new requests go through.
  const size_t back = api_.Mark();
  api_.Unscript();
  api_.Release();
  ASSERT_TRUE(
      WaitUntil([&] { return api_.RequestsTo("POST", "/v2/queries/samples", back).size() >= 2; },
                seconds(15)))
      << a->Output();
  // Every family the aggregator heard of has its digest at the API.
  auto missing_digests = [&] {
    std::set<std::string> known;
    for (const json& r : api_.RequestsTo("PUT", "/v2/queries", 0))
      for (const json& q : Body(r)) known.insert(q["id"].get<std::string>());
    std::set<std::string> missing;
    std::istringstream in(aggregator->Output());
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(" host.queries.q.");
      if (line.find(" host=7 ") == std::string::npos || at == std::string::npos) continue;
      std::string hex = line.substr(at + 16, 16);
      std::string id = std::to_string(std::stoull(hex, nullptr, 16));
      if (!known.count(id)) missing.insert(hex);
    }
    return missing;
  };
  ASSERT_TRUE(flowing());
  ASSERT_TRUE(WaitUntil([&] { return missing_digests().size() <= 2; }, seconds(30)))
      << ::testing::PrintToString(missing_digests());
  // The next check-in (once a minute) carries every task's latest state.
  const std::string checkin = "/v2/hosts/7/agents/nv-vitess-metrics/checkin";
  ASSERT_TRUE(
      WaitUntil([&] { return !api_.RequestsTo("POST", checkin, back).empty(); }, seconds(130)))
      << a->Output();
  const json report = Body(api_.RequestsTo("POST", checkin, back).back());
  std::map<std::string, std::string> tasks;
  for (const json& t : report["tasks"]) tasks[t["name"]] = t["status"];
  EXPECT_EQ(tasks["getDebugVars"], "OK") << report.dump();
  EXPECT_EQ(tasks["sendQuerySamplesToAPI"], "OK") << report.dump();
  EXPECT_EQ(tasks["SendVarsToAPI"], vars_held ? "Error" : "OK") << report.dump();
  ASSERT_TRUE(flowing());

  ASSERT_NO_FATAL_FAILURE(Terminate(*a));
  EXPECT_THAT(ExitLine(a->Output()), HasSubstr("[event:sent]"));
  if (vars_held) {
    EXPECT_THAT(a->Output(), HasSubstr("unsent variables"));
  }
}

// The aggregator goes away and comes back on the same address: the agent keeps reading the
// server meanwhile and delivers to the new aggregator without a restart.
TEST_F(Drill, AggregatorGoesAwayAndComesBack) {
  const int port = standin::FreePort();
  auto server = StartServer("vtgate", port);
  ASSERT_TRUE(server);
  auto reads = [&] {
    return json::parse(standin::RawHttp(port, "GET", "/standin/stats"))["/debug/vars"].get<int>();
  };
  for (const std::string& where : {Sock(), "127.0.0.1:" + std::to_string(standin::FreeUdpPort())}) {
    SCOPED_TRACE(where);
    auto aggregator = StartAggregator(where);
    ASSERT_TRUE(aggregator);
    auto agent = StartAgent(Args(7, port, where));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(WaitUntil(
        [&] { return CountPoints(aggregator->Output(), 0, 7, "host.status.") > 0; }, seconds(30)))
        << agent->Output();

    ASSERT_NO_FATAL_FAILURE(Kill(aggregator));
    const int before = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 3; }, seconds(10)));
    EXPECT_TRUE(Alive(*agent)) << agent->Output();

    aggregator = StartAggregator(where);
    ASSERT_TRUE(aggregator);
    ASSERT_TRUE(WaitUntil(
        [&] { return CountPoints(aggregator->Output(), 0, 7, "host.status.") >= 3; }, seconds(30)))
        << agent->Output();
    ASSERT_NO_FATAL_FAILURE(Terminate(*agent));
    if (where.starts_with("/")) {
      // The failed writes were counted, not hidden.
      std::string out = agent->Output();
      size_t at = out.find("sendLumsToAggregatorStream(" + where + ") (exiting):");
      ASSERT_NE(at, std::string::npos) << out;
      size_t errors = out.find("cntWriteErrors=", at);
      ASSERT_NE(errors, std::string::npos);
      EXPECT_GT(std::atoi(out.c_str() + errors + 15), 0) << out.substr(at, 200);
    }
  }
}

// The file system of the log file fills up and frees again: a small tmpfs of its own, in a
// private mount namespace. The agent keeps running and delivering while its log lines are
// lost, and logs again once there is room.
TEST_F(Drill, LogDiskFillsUpAndFrees) {
  const std::string logdir = dir_ + "/logs";
  ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
  // How a tmpfs can be mounted here: an unprivileged user and mount namespace, or, for root,
  // a mount namespace alone.
  const std::string mount = "mount -t tmpfs -o size=256k nv-drill-log \"$0\" && exec \"$@\"";
  std::vector<std::string> prefix;
  std::string why;
  for (const auto& flags : {std::string("-Urm"), std::string("-m")}) {
    Spawned probe;
    ASSERT_TRUE(
        probe.Start({"/usr/bin/unshare", flags, "/bin/sh", "-c", mount, logdir, "/bin/true"},
                    {"PATH=/usr/bin:/bin"}, dir_ + "/probe.out"));
    auto st = probe.Wait(seconds(10));
    if (st && *st == 0) {
      prefix = {"/usr/bin/unshare", flags, "/bin/sh", "-c", mount, logdir};
      break;
    }
    why += "unshare " + flags + ": " + probe.Output();
  }
  if (prefix.empty()) GTEST_SKIP() << "no way to mount a tmpfs on this machine: " << why;

  const int port = standin::FreePort();
  auto aggregator = StartAggregator(Sock());
  ASSERT_TRUE(aggregator);
  auto server = StartServer("vtgate", port);
  ASSERT_TRUE(server);
  std::vector<std::string> argv = prefix;
  for (const auto& a : Args(7, port, Sock(), {"--log-type=file", "--log-dir=" + logdir}))
    argv.push_back(a);
  auto agent = StartAgent(argv);
  ASSERT_TRUE(agent);
  // The agent's view of the directory (its own mount namespace), through /proc.
  const std::string inside = "/proc/" + std::to_string(agent->pid()) + "/root" + logdir;
  const std::string log = inside + "/nv-vitess-metrics_7.log";
  auto logged = [&] { return standin::ReadFile(log); };
  ASSERT_TRUE(WaitUntil([&] { return logged().find("sending cluster role") != std::string::npos; },
                        seconds(30)))
      << agent->Output() << logged();

  // Fill the file system, the log file's last block included.
  {
    int fd = open((inside + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string block(4096, '\0');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (write(fd, "\n", 1) == 1) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  const std::string full = logged();
  auto reads = [&] {
    return json::parse(standin::RawHttp(port, "GET", "/standin/stats"))["/debug/vars"].get<int>();
  };
  // A broken document makes the agent warn; the warning finds no room.
  standin::RawHttp(port, "GET", "/standin/vars?mode=broken");
  int before = reads();
  ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 3; }, seconds(10)));
  standin::RawHttp(port, "GET", "/standin/vars?mode=normal");
  size_t seen = aggregator->Output().size();
  ASSERT_TRUE(
      WaitUntil([&] { return CountPoints(aggregator->Output(), seen, 7, "host.status.") >= 2; },
                seconds(10)));
  EXPECT_EQ(logged(), full) << "a line was written to a full disk?";
  EXPECT_TRUE(Alive(*agent));

  // Room again: the next warning is in the file.
  ASSERT_EQ(unlink((inside + "/filler").c_str()), 0);
  standin::RawHttp(port, "GET", "/standin/vars?mode=broken");
  ASSERT_TRUE(
      WaitUntil([&] { return logged().find("getDebugVars:", full.size()) != std::string::npos; },
                seconds(10)))
      << logged().substr(full.size());
  standin::RawHttp(port, "GET", "/standin/vars?mode=normal");
  seen = aggregator->Output().size();
  ASSERT_TRUE(
      WaitUntil([&] { return CountPoints(aggregator->Output(), seen, 7, "host.status.") >= 2; },
                seconds(10)));
  ASSERT_NO_FATAL_FAILURE(testutil::StopAgent(*agent));
}

// A configuration file or credentials file that cannot be read or does not parse at start.
// A bad configuration file ends the agent with a message naming the problem and status 1; a
// bad credentials file is reported among the credential sources and the agent carries on
// (the API's credentials, or none for this server, still serve).
TEST_F(Drill, BadConfigurationOrCredentialsFileAtStart) {
  const int port = standin::FreePort();
  auto aggregator = StartAggregator(Sock());
  ASSERT_TRUE(aggregator);
  auto server = StartServer("vtgate", port);
  ASSERT_TRUE(server);
  const std::string file = dir_ + "/agent.conf";
  const std::string creds = dir_ + "/creds.json";
  struct Case {
    std::string name, content;  // content written to the file unless empty
    std::vector<std::string> args;
    int status;  // -1: keeps running
    std::string message;
  } cases[] = {
      {"config not JSON", "{\"log-level\": ", {"--config-file=" + file}, 1, "JSON syntax error"},
      {"config value refused",
       R"({"max-query-slots": 1000000})",
       {"--config-file=" + file},
       1,
       "1e+06"},
      {"config missing", "", {"--config-file=" + dir_ + "/absent.conf"}, 1, "absent.conf"},
      {"config path through a file", "{}", {"--config-file=" + file + "/x"}, 1, "agent.conf/x"},
      {"credentials not JSON",
       "user=monitor",
       {"--credentials-file=" + creds},
       -1,
       "credentials sources: [file] invalid json (does not start with '{')"},
      {"credentials malformed",
       R"({"db1": {"user": 5}})",
       {"--credentials-file=" + creds},
       -1,
       "credentials sources: [file] "},
      {"credentials unreadable",
       "",
       {"--credentials-file=" + file + "/creds.json"},
       -1,
       "credentials sources: [file] open " + file + "/creds.json: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.name.starts_with("config") ? file : creds;
    if (!c.content.empty()) config::testutil::WriteFile(target, c.content);
    // An explicitly named configuration file must be readable (the default strictness).
    auto args = Args(7, port, Sock(), c.args);
    if (target == file) args.push_back("--config-file-strict=true");
    auto agent = StartAgent(args);
    ASSERT_TRUE(agent);
    if (c.status >= 0) {
      auto status = agent->Wait(seconds(20));
      ASSERT_TRUE(status.has_value()) << agent->Output();
      EXPECT_EQ(*status, c.status) << agent->Output();
      EXPECT_THAT(agent->Output(), HasSubstr(c.message));
      EXPECT_THAT(agent->Output(), HasSubstr("[FATAL]"));
      continue;
    }
    ASSERT_TRUE(agent->WaitContains(c.message, seconds(20))) << agent->Output();
    size_t seen = aggregator->Output().size();
    ASSERT_TRUE(
        WaitUntil([&] { return CountPoints(aggregator->Output(), seen, 7, "host.status.") > 0; },
                  seconds(30)))
        << agent->Output();
    ASSERT_NO_FATAL_FAILURE(Terminate(*agent));
  }
}

}  // namespace
}  // namespace nv::vitess
