// The built agent run against the local stand-ins: a simulated vtgate or vttablet, the
// recording backend API and the aggregator listener, all on loopback. Checks what reaches
// the aggregator and the API, the orderly stops, and the start-up failures an operator meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api_standin/standin.h"
#include "config/testutil/subprocess.h"
#include "digest/query_id.h"
#include "vitess/testutil/e2e.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Spawned;

constexpr char kToken[] = "e2e-token-5b1c77";

using standin::Body;
using testutil::BinDir;

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = config::testutil::TempDir();
    ASSERT_EQ(api_.Start(), "");
    // The configuration the API hands out: one option, and a try at the protected switch.
    api_.Script({{"method", "GET"},
                 {"path", "/v2/hosts/7/agents/nv-vitess-metrics/config"},
                 {"body", R"({"max-query-slots": "1234", "dyn-sample-text": "true"})"}});
    api_.Script(
        {{"method", "PUT"}, {"path", "/v2/hosts/7/cluster"}, {"body", R"({"cluster": 42})"}});
    ASSERT_TRUE(testutil::StartAggregator(aggregator_, Sock(), dir_ + "/aggregator.out"));
  }

  std::string Sock() const { return dir_ + "/aggr.sock"; }

  // Starts the simulated server of the given kind; returns its port.
  int StartServer(const std::string& kind, std::vector<std::string> extra = {"--qps", "5"}) {
    if (!testutil::StartServer(server_, kind, extra, dir_ + "/server.out")) return 0;
    return testutil::PrintedPort(server_.Output());
  }

  std::vector<std::string> Args(int server_port, std::vector<std::string> extra = {}) {
    return testutil::AgentArgs({.token = kToken,
                                .api_url = api_.BaseUrl(),
                                .server_port = server_port,
                                .aggr = Sock(),
                                .dir = dir_},
                               extra);
  }

  bool StartAgent(Spawned& agent, const std::vector<std::string>& args,
                  std::vector<std::string> env = {}) {
    return testutil::StartAgent(agent, args, dir_ + "/agent" + std::to_string(agents_++) + ".log",
                                env);
  }

  // The value and type of the newest point with this name that reached the aggregator.
  std::optional<std::pair<std::string, std::string>> Point(const std::string& name) {
    std::optional<std::pair<std::string, std::string>> last;
    for (const auto& p : testutil::PointsOf(aggregator_.Output())) {
      if (p.name == name) last = std::make_pair(p.value, p.type);
    }
    return last;
  }

  bool WaitPoint(const std::string& name) {
    return aggregator_.WaitContains(" " + name + " ", seconds(30));
  }

  // The agent's "exiting on" line: the clean-up finished in time ("[extra:clean]"), or the
  // stop came before the orderly shutdown was in place ("during start-up"). A shutdown that
  // ran into its time-out is a failure, whatever else it printed.
  static void ExpectCleanExit(const std::string& output) {
    testutil::ExpectCleanExit(output, /*or_during_startup=*/true);
  }

  // Stops the agent with SIGTERM; expects the orderly exit within 5.5 s.
  void Terminate(Spawned& agent) {
    ASSERT_NO_FATAL_FAILURE(testutil::StopAgent(agent));
    ExpectCleanExit(agent.Output());
  }

  std::string dir_;
  standin::ApiStandIn api_;
  Spawned aggregator_, server_;
  int agents_ = 0;
};

TEST_F(AgentEndToEnd, VtgateMetricsRegistrationReportsAndOrderlyStop) {
  int port = StartServer("vtgate");
  ASSERT_GT(port, 0) << server_.Output();
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(port, {"--log-level=debug"})));

  // Points of the simulated values, with their types and units.
  ASSERT_TRUE(WaitPoint("host.status.topology_watcher_max_refresh_lag.time_us")) << agent.Output();
  ASSERT_TRUE(WaitPoint("host.status.buffer_failover.time_us"));
  // 2.5 ms of lag, served in nanoseconds, as a gauge in microseconds.
  EXPECT_EQ(Point("host.status.topology_watcher_max_refresh_lag.time_us"),
            std::make_pair(std::string("2500"), std::string("g")));
  // The category's 2 ms and 3 ms as one running total in microseconds.
  EXPECT_EQ(Point("host.status.buffer_failover.time_us"),
            std::make_pair(std::string("5000"), std::string("d")));
  EXPECT_THAT(aggregator_.Output(), HasSubstr(" agents.nv_vitess_metrics.metrics_sent.count "));

  // Registration, role and host variables.
  ASSERT_TRUE(agent.WaitContains("running on cluster \"f77c659a33fa5339\"")) << agent.Output();
  auto cluster = api_.RequestsTo("PUT", "/v2/hosts/7/cluster");
  ASSERT_EQ(cluster.size(), 1u);
  EXPECT_EQ(Body(cluster[0]), json({{"name", "f77c659a33fa5339"}}));
  auto role = api_.RequestsTo("PUT", "/v2/hosts/7/config");
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(Body(role[0]), json({{"role", "vtgate"}, {"replica-state", ""}}));

  // The start-up exchange: configuration fetched and reported, a check-in, the start-up event.
  auto report = api_.RequestsTo("PUT", "/v2/hosts/7/agents/nv-vitess-metrics/config/current");
  ASSERT_EQ(report.size(), 1u);
  json elems = Body(report[0])["Elems"];
  EXPECT_EQ(elems["max-query-slots"], json({{"value", "1234"}, {"source", "api"}}));
  // The API may not switch dynamic sample text on.
  EXPECT_EQ(elems["dyn-sample-text"]["value"], "false");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems.dump().find(kToken), std::string::npos);
  ASSERT_TRUE(agent.WaitOutput([&](const std::string&) {
    return !api_.RequestsTo("POST", "/v2/hosts/7/agents/nv-vitess-metrics/checkin").empty() &&
           !api_.RequestsTo("POST", "/v2/events").empty();
  }));
  auto events = api_.RequestsTo("POST", "/v2/events");
  EXPECT_THAT(events[0]["body"].get<std::string>(), HasSubstr("Agent Startup"));

  // Variables once the sender settled (about 5 s after they were queued).
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) { return !api_.RequestsTo("PUT", "/v2/hosts/7/variables").empty(); },
      seconds(30)));
  EXPECT_THAT(api_.RequestsTo("PUT", "/v2/hosts/7/variables")[0]["body"].get<std::string>(),
              HasSubstr("BuildGitRev"));

  // The features, published 15 s after the start: connected, samples waiting for a source.
  const std::string features_path = "/v2/hosts/7/agents/nv-vitess-metrics/features";
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) { return !api_.RequestsTo("POST", features_path).empty(); },
      seconds(40)));
  std::map<std::string, std::string> states;
  for (const auto& f : Body(api_.RequestsTo("POST", features_path)[0]))
    states[f["name"].get<std::string>()] = f["state"].get<std::string>();
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"DB Connection", "Ok"},
                                                        {"Explain Query Samples", "Initializing"},
                                                        {"Query Metrics", "Disabled"},
                                                        {"Query Samples", "Initializing"}}));

  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
  EXPECT_THAT(api_.Requests().dump(), HasSubstr("Agent Shutdown"));
  // The token never appears in the log, even at debug level.
  EXPECT_THAT(agent.Output(), Not(HasSubstr(kToken)));
}

TEST_F(AgentEndToEnd, VttabletReportsItsRoleAndReplicaState) {
  int port = StartServer("vttablet");
  ASSERT_GT(port, 0) << server_.Output();
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(port)));
  ASSERT_TRUE(WaitPoint("host.status.heartbeat_lag.time_us")) << agent.Output();
  EXPECT_EQ(Point("host.status.heartbeat_lag.time_us")->second, "d");
  ASSERT_TRUE(agent.WaitContains("sending cluster role"));

  // A document that is not JSON, then members of unexpected shapes: logged, and the task
  // goes on to report again once the document is sound.
  standin::RawHttp(port, "GET", "/standin/vars?mode=broken");
  ASSERT_TRUE(agent.WaitContains("[WARN] pid[" + std::to_string(agent.pid()) + "] getDebugVars:"))
      << agent.Output();
  standin::RawHttp(port, "GET", "/standin/vars?mode=shapes");
  // The odd shapes are read on two more ticks.
  auto reads = [&] {
    return json::parse(standin::RawHttp(port, "GET", "/standin/stats"))["/debug/vars"].get<int>();
  };
  int before = reads();
  ASSERT_TRUE(agent.WaitOutput([&](const std::string&) { return reads() >= before + 2; }));
  standin::RawHttp(port, "GET", "/standin/vars?mode=normal");
  size_t seen = aggregator_.Output().size();
  ASSERT_TRUE(aggregator_.WaitOutput([&](const std::string& out) {
    return out.find(" host.status.heartbeat_lag.time_us ", seen) != std::string::npos;
  }));
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) { return !api_.RequestsTo("PUT", "/v2/hosts/7/config").empty(); }));
  EXPECT_EQ(Body(api_.RequestsTo("PUT", "/v2/hosts/7/config")[0]),
            json({{"role", "vttablet"}, {"replica-state", "replica"}}));
  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
}

TEST_F(AgentEndToEnd, ServerRestartRestartsTheAgent) {
  int port = StartServer("vtgate");
  ASSERT_GT(port, 0) << server_.Output();
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(port)));
  ASSERT_TRUE(WaitPoint("host.status.mysql_server_timings.total_count.tput")) << agent.Output();
  standin::RawHttp(port, "GET", "/standin/restart");
  ASSERT_TRUE(agent.WaitContains("restarting agent due to significant change:", seconds(10)))
      << agent.Output();
  auto status = agent.Wait(seconds(7));
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0);
  ExpectCleanExit(agent.Output());
}

TEST_F(AgentEndToEnd, TerminationWhileTheServerIsUnreachable) {
  // Nothing listens on the endpoint: the connection loop keeps retrying.
  int closed = standin::FreePort();
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(closed)));
  ASSERT_TRUE(agent.WaitOutput([&](const std::string&) {
    return !api_.RequestsTo("GET", "/v2/hosts/7/credentials").empty();
  })) << agent.Output();
  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
}

TEST_F(AgentEndToEnd, TerminationWhileTheConfigurationIsFetched) {
  // The API takes its time: the signal arrives before the orderly shutdown is in place.
  api_.Reset();
  api_.Script({{"method", "GET"},
               {"path", "/v2/hosts/7/agents/nv-vitess-metrics/config"},
               {"delay", 20},
               {"body", "{}"}});
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(standin::FreePort())));
  ASSERT_TRUE(agent.WaitOutput([&](const std::string&) {
    return !api_.RequestsTo("GET", "/v2/hosts/7/agents/nv-vitess-metrics/config").empty();
  }));
  ASSERT_NO_FATAL_FAILURE(Terminate(agent));
  EXPECT_THAT(agent.Output(), HasSubstr("exiting on terminated during start-up"));
}

TEST_F(AgentEndToEnd, SecondInstanceIsRefusedUnlessSupervised) {
  int port = StartServer("vtgate");
  ASSERT_GT(port, 0);
  Spawned first;
  ASSERT_TRUE(StartAgent(first, Args(port)));
  ASSERT_TRUE(first.WaitContains("starting (binding")) << first.Output();

  Spawned second;
  ASSERT_TRUE(StartAgent(second, Args(port)));
  auto status = second.Wait(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 5);
  EXPECT_THAT(second.Output(), HasSubstr("another instance appears to be running\n"));

  Spawned supervised;
  ASSERT_TRUE(StartAgent(supervised, Args(port), {"__NV_SUPERVISOR=1"}));
  EXPECT_TRUE(supervised.WaitContains("starting (binding")) << supervised.Output();
  ASSERT_NO_FATAL_FAILURE(Terminate(supervised));
  ASSERT_NO_FATAL_FAILURE(Terminate(first));
}

TEST_F(AgentEndToEnd, BadEndpointsEndTheAgent) {
  int port = StartServer("vtgate");
  ASSERT_GT(port, 0);
  standin::RawHttp(port, "GET", "/standin/health?body=OK");
  const std::string p = std::to_string(port);
  struct Case {
    std::string binding_http, message;
  } cases[] = {
      {"127.0.0.1", "invalid VT URL: \"http://127.0.0.1\""},
      {"127.0.0.1:" + p + "/debug", "invalid VT URL: \"http://127.0.0.1:" + p + "/debug\""},
      {"127.0.0.1:0", "invalid VT URL [port]: \"http://127.0.0.1:0\""},
      {"127.0.0.1:65535", "invalid VT URL [port]: \"http://127.0.0.1:65535\""},
      {"127.0.0.1:" + p, "VT /debug/health: expected 'ok' or 'not ok' and got \"OK\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding_http);
    auto args = Args(port, {"--fetch-config=false", "--binding-http=" + c.binding_http});
    Spawned agent;
    ASSERT_TRUE(StartAgent(agent, args));
    auto status = agent.Wait(seconds(20));
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 2) << agent.Output();
    EXPECT_THAT(agent.Output(), HasSubstr(c.message)) << agent.Output();
  }
}

// Off-host mode: the agent reads the simulated server's query log itself.
class OffhostEndToEnd : public AgentEndToEnd {
 protected:
  // Starts the server (a steady, seeded query log) and the agent in off-host mode.
  void StartOffhost(const std::string& kind, Spawned& agent) {
    port_ = StartServer(kind, {"--qps", "200", "--seed", "7"});
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(StartAgent(agent, Args(port_, {"--enable-offhost=query-log"})));
  }

  // Names of the points that reached the aggregator, with the type of each.
  std::map<std::string, std::string> Points() {
    std::map<std::string, std::string> out;
    for (const auto& p : testutil::PointsOf(aggregator_.Output())) out[p.name] = p.type;
    return out;
  }

  // The (identifier, digest) records that reached PUT /queries, in arrival order.
  std::vector<std::pair<std::string, std::string>> Digests() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& r : api_.RequestsTo("PUT", "/v2/queries")) {
      for (const json& q : Body(r)) {
        if (q.contains("digest") && q["digest"].is_string() && !q["digest"].empty())
          out.emplace_back(q["id"].get<std::string>(), q["digest"].get<std::string>());
      }
    }
    return out;
  }

  int port_ = 0;
};

TEST_F(OffhostEndToEnd, VtgateFamiliesDigestsSamplesAndTags) {
  Spawned agent;
  StartOffhost("vtgate", agent);
  // Statistics for each second once the stream runs; digests and tags reach the API.
  ASSERT_TRUE(WaitPoint("host.totals.queries.tput")) << agent.Output();
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        return Digests().size() >= 10 && !api_.RequestsTo("POST", "/v2/queries/samples").empty();
      },
      seconds(30)))
      << agent.Output();
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        return Points().count("host.totals.queries.latency.band_1000000us_inf.count") > 0;
      },
      seconds(30)));
  std::map<std::string, std::string> points = Points();

  // Every family named in a metric is the MD5 identifier of a digest the API received, once.
  std::map<uint64_t, std::string> digests;
  for (const auto& [id, digest] : Digests()) {
    uint64_t n = std::stoull(id);
    EXPECT_EQ(n, digest::QueryId(digest)) << digest;
    EXPECT_TRUE(digests.emplace(n, digest).second) << "sent twice: " << digest;
  }
  int families = 0;
  for (const auto& [name, type] : points) {
    if (!name.starts_with("host.queries.q.") || !name.ends_with(".tput")) continue;
    std::string hex = name.substr(15, 16);
    if (name != "host.queries.q." + hex + ".tput") continue;
    ++families;
    EXPECT_EQ(type, "c") << name;
    EXPECT_TRUE(points.count("host.queries.q." + hex + ".time_us")) << name;
    // Digests go out at most one batch a second: a family seen in the last second may still
    // be on its way, but most must have arrived.
    if (digests.count(std::stoull(hex, nullptr, 16))) --families;
  }
  EXPECT_GE(points.size(), 40u);
  EXPECT_LE(families, 3) << "families whose digest never reached the API";

  for (const char* name :
       {"host.totals.queries.tput", "host.totals.queries.time_us",
        "host.totals.queries.p99_latency_us", "host.totals.queries.affected_rows.tput",
        "host.users.app.tput", "host.verbs.select.tput",
        "host.totals.queries.latency.band_0000000us_0000100us.count",
        "host.totals.queries.latency.band_0000100us_0000500us.count"}) {
    EXPECT_TRUE(points.count(name)) << name;
  }
  EXPECT_EQ(points["agents.nv_vitess_metrics.queries.tput"], "d");
  EXPECT_EQ(points["host.totals.queries.digest_truncated.tput"], "d");
  bool callers = false;
  for (const auto& [name, type] : points) callers |= name.starts_with("host.callers.");
  EXPECT_TRUE(callers);
  // The simulated server has a family that always fails with an unsupported construct.
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        auto p = Points();
        return p.count("host.totals.queries.errors.tput") &&
               p.count("host.totals.queries.errors.vitess.tput");
      },
      seconds(30)));

  // Samples carry their text; comment tags reach PUT /queries with the family's user.
  json sample = Body(api_.RequestsTo("POST", "/v2/queries/samples")[0])[0];
  EXPECT_TRUE(sample.contains("text")) << sample.dump();
  EXPECT_EQ(sample["host"], 7);
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        for (const json& r : api_.RequestsTo("PUT", "/v2/queries"))
          for (const json& q : Body(r))
            if (q.contains("tags") && q["tags"].contains("user")) return true;
        return false;
      },
      seconds(90)))
      << "no tags within the first flush";
  Terminate(agent);
}

TEST_F(OffhostEndToEnd, VttabletStatementsBecomeFamilies) {
  Spawned agent;
  StartOffhost("vttablet", agent);
  ASSERT_TRUE(WaitPoint("host.totals.queries.tput")) << agent.Output();
  ASSERT_TRUE(
      agent.WaitOutput([&](const std::string&) { return Digests().size() >= 5; }, seconds(30)));
  for (const auto& [id, digest] : Digests()) EXPECT_EQ(std::stoull(id), digest::QueryId(digest));
  EXPECT_THAT(agent.Output(), Not(HasSubstr("ignoring unknown action \"StreamExecute\"")));
  Terminate(agent);
}

TEST_F(OffhostEndToEnd, LosingTheQueryLogStopsTheAgentInOrder) {
  Spawned agent;
  StartOffhost("vtgate", agent);
  ASSERT_TRUE(WaitPoint("host.totals.queries.tput")) << agent.Output();
  standin::RawHttp(port_, "GET", "/standin/querylog?mode=close");
  ASSERT_TRUE(agent.WaitContains("startMonitoringQuerylog failed:", seconds(10))) << agent.Output();
  auto status = agent.Wait(seconds(7));
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0);
  ExpectCleanExit(agent.Output());
}

// On-host mode: the companion sniffer hands samples over the socket under the run directory;
// the explainer runs the server's own vtexplain (found beside its program) on the explainable
// ones and the samples reach the API, plans attached.
class OnhostEndToEnd : public AgentEndToEnd {
 protected:
  std::string SnifferSocket() const { return dir_ + "/nv-vitess-metrics_7/ipc"; }

  // Waits for the agent's sniffer socket to appear (it listens before it connects to the
  // server).
  bool WaitSocket(Spawned& agent) {
    return agent.WaitOutput(
        [&](const std::string&) {
          struct stat st {};
          return ::stat(SnifferSocket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        seconds(30));
  }

  // The samples that reached POST /queries/samples, by family identifier.
  std::map<std::string, std::vector<json>> Samples() {
    std::map<std::string, std::vector<json>> out;
    for (const json& r : api_.RequestsTo("POST", "/v2/queries/samples"))
      for (const json& q : Body(r)) out[q["query"].get<std::string>()].push_back(q);
    return out;
  }
};

TEST_F(OnhostEndToEnd, SnifferSamplesReachTheApiWithTheirPlans) {
  const std::string tools = dir_ + "/vt";
  int port = StartServer("vtgate", {"--tools-dir", tools, "--release", "v9"});
  ASSERT_GT(port, 0) << server_.Output();
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent, Args(port)));
  ASSERT_TRUE(WaitSocket(agent)) << agent.Output();
  struct stat st {};
  ASSERT_EQ(::stat(SnifferSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (access((BinDir() + "/nv-sniffer-peer").c_str(), X_OK) != 0)
    GTEST_SKIP() << "nv-sniffer-peer not built (no Go toolchain)";
  Spawned peer;
  ASSERT_TRUE(peer.Start({BinDir() + "/nv-sniffer-peer", "-socket", SnifferSocket(), "-variant",
                          "cluster", "-count", "0", "-rate", "40"},
                         {}, dir_ + "/peer.out"));

  // The families of the peer: a select by the sharding key, one through the e-mail lookup
  // vindex (its database written between backquotes), an update; "select N" and an INSERT
  // with a VALUES list cannot be explained.
  const std::string by_key = std::to_string(0x5e1ec7c0057e0001ULL);
  const std::string by_lookup = std::to_string(0x5e1ec7c0057e0002ULL);
  const std::string update = std::to_string(0x5e1ec7c0057e0003ULL);
  const std::string no_from = std::to_string(0x5e1ec7c0057e0007ULL);
  const std::string values = std::to_string(0x5e1ec7c0057e0008ULL);
  auto planned = [&](const std::vector<json>& samples) {
    for (const json& q : samples)
      if (q.contains("plan")) return true;
    return false;
  };
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) {
        auto s = Samples();
        return planned(s[by_key]) && planned(s[by_lookup]) && planned(s[update]) &&
               s[no_from].size() >= 2 && s[values].size() >= 2;
      },
      seconds(90)))
      << agent.Output();

  auto samples = Samples();
  for (const std::string& id : {by_key, by_lookup, update}) {
    SCOPED_TRACE(id);
    for (const json& q : samples[id]) {
      if (!q.contains("plan")) continue;
      // The plan travels as a JSON string holding the explain object.
      ASSERT_TRUE(q["plan"].is_string()) << q.dump();
      json plan = json::parse(q["plan"].get<std::string>());
      EXPECT_EQ(plan["ExplainType"], "vitess/json/1");
      ASSERT_TRUE(plan["query_block"].is_array());
      EXPECT_FALSE(plan["query_block"].empty());
    }
  }
  EXPECT_EQ(samples[by_lookup][0]["db"], "customer");
  for (const std::string& id : {no_from, values}) {
    for (const json& q : samples[id]) EXPECT_FALSE(q.contains("plan")) << q.dump();
  }
  EXPECT_THAT(agent.Output(), Not(HasSubstr("vtexplain failed init")));

  // The link is severed within the orderly stop, with the peer still sending.
  Terminate(agent);
}

}  // namespace
}  // namespace nv::vitess
