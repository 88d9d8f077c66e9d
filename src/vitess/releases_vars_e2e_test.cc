// The built agent against the simulated vtgate and vttablet of each Vitess release whose
// debug variables, health answer, command line or tablet types differ: the server metrics
// come out under the same names on every release, the cluster is registered from every flag
// spelling, the tablet's role is reported in the release's own word, and a tablet that is
// not serving (500 "not ok: ...") is monitored all the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_standin/standin.h"
#include "config/testutil/subprocess.h"
#include "vitess/testutil/e2e.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;
using testutil::Spawned;

using standin::Body;

struct Release {
  const char* name;
  const char* kind;
};

std::string CaseName(const ::testing::TestParamInfo<Release>& info) {
  return std::string(info.param.name) + "_" + info.param.kind;
}

int Major(const std::string& release) { return std::stoi(release.substr(1)); }

// Points every release yields, by server kind: the metrics of the oldest names, fed on later
// releases by their successors (plan cache, query executions and routes, the lag maximum)
// and by the rate totals made where the server writes none.
const std::vector<std::string>& CommonPoints(const std::string& kind) {
  static const std::vector<std::string> gate = {
      "host.status.mysql_server_timings.total_count.tput",
      "host.status.vtgate_api.total_time.time_us",
      "host.status.vttablet_call.total_count.tput",
      "host.status.query_plan_cache_length",
      "host.status.queries_processed.tput",
      "host.status.queries_routed.tput",
      "host.status.buffer_failover.time_us",
      "host.status.healthcheck_connections.tput",
      "host.status.vtgate_api_error_counts.tput",
      "host.status.topology_watcher_max_refresh_lag.time_us",
      "host.status.errors_by_keyspace.commerce",
      "host.status.errors_by_keyspace.all",
      "host.status.memstats.alloc",
  };
  static const std::vector<std::string> tablet = {
      "host.status.query_cache_length",         "host.status.query_cache_capacity",
      "host.status.query_cache_evictions.tput", "host.status.conn_pool_capacity",
      "host.status.conn_pool_wait.time_us",     "host.status.transaction_pool_inuse",
      "host.status.stream_conn_pool_wait.tput", "host.status.heartbeat_lag.time_us",
      "host.status.queries.total_count.tput",   "host.status.errors.tput",
      "host.status.tablet_type_count",          "host.status.memstats.alloc",
  };
  return kind == "vtgate" ? gate : tablet;
}

class ReleaseVarsEndToEnd : public ::testing::TestWithParam<Release> {
 protected:
  void SetUp() override {
    dir_ = config::testutil::TempDir();
    ASSERT_EQ(api_.Start(), "");
    api_.Script(
        {{"method", "PUT"}, {"path", "/v2/hosts/7/cluster"}, {"body", R"({"cluster": 42})"}});
    ASSERT_TRUE(testutil::StartAggregator(aggregator_, Sock(), dir_ + "/aggregator.out"));
    const Release& r = GetParam();
    ASSERT_TRUE(testutil::StartServer(server_, r.kind, {"--release", r.name, "--qps", "1"},
                                      dir_ + "/server.out"))
        << server_.Output();
    port_ = testutil::PrintedPort(server_.Output());
    ASSERT_GT(port_, 0) << server_.Output();
  }

  std::string Sock() const { return dir_ + "/aggr.sock"; }

  bool StartAgent(Spawned& agent) {
    const auto args = testutil::AgentArgs({.token = "releases-token",
                                           .api_url = api_.BaseUrl(),
                                           .server_port = port_,
                                           .aggr = Sock(),
                                           .dir = dir_},
                                          {"--fetch-config=false"});
    return testutil::StartAgent(agent, args, dir_ + "/agent.log");
  }

  // The newest value and type of each point that reached the aggregator.
  std::map<std::string, std::pair<std::string, std::string>> Points() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& p : testutil::PointsOf(aggregator_.Output())) out[p.name] = {p.value, p.type};
    return out;
  }

  std::string dir_;
  int port_ = 0;
  standin::ApiStandIn api_;
  Spawned aggregator_, server_;
};

TEST_P(ReleaseVarsEndToEnd, ServerMetricsUnderTheSameNamesRoleAndHealth) {
  const Release& r = GetParam();
  const std::string kind = r.kind;
  const int major = Major(r.name);
  const bool tablet = kind == "vttablet";
  if (tablet) {
    // A primary that is not serving: reachable, reported, monitored.
    standin::RawHttp(port_, "GET", "/standin/health?body=unhealthy");
    standin::RawHttp(port_, "GET", "/standin/vars?tablet_type=primary");
  }
  Spawned agent;
  ASSERT_TRUE(StartAgent(agent));

  std::vector<std::string> want = CommonPoints(kind);
  if (tablet && major >= 9) want.push_back("host.status.vreplication_seconds_behind_master_max");
  if (tablet && major != 19) want.push_back("host.status.app_conn_pool_capacity");
  if (!tablet && (major == 19 || major >= 20))
    want.push_back("host.status.resilient_srv_topo_server_counts.tput");
  if (major <= 9) want.push_back("host.status.conn_count");
  auto missing = [&] {
    std::vector<std::string> out;
    auto points = Points();
    for (const auto& name : want) {
      if (!points.count(name)) out.push_back(name);
    }
    return out;
  };
  ASSERT_TRUE(
      aggregator_.WaitOutput([&](const std::string&) { return missing().empty(); }, seconds(40)))
      << ::testing::PrintToString(missing()) << "\n"
      << agent.Output();
  auto points = Points();
  for (const auto& name : want) EXPECT_FALSE(points[name].second.empty()) << name;

  // Values and types of the renamed members, as under their old names.
  if (tablet) {
    EXPECT_EQ(points["host.status.query_cache_length"],
              std::make_pair(std::string("80"), std::string("g")));
    EXPECT_EQ(points["host.status.query_cache_evictions.tput"].second, "d");
    if (major >= 9) {
      EXPECT_EQ(points["host.status.vreplication_seconds_behind_master_max"],
                std::make_pair(std::string("2"), std::string("g")));
    }
  } else {
    EXPECT_EQ(points["host.status.queries_processed.tput"].second, "d");
    EXPECT_EQ(points["host.status.errors_by_keyspace.all"].second, "c");
    // Where the server writes no totals, only the member walked first carries them: the
    // four members agree.
    if (major >= 9) {
      for (const char* other :
           {"host.status.errors_by_db_type.all", "host.status.errors_by_code.all",
            "host.status.errors_by_operation.all"}) {
        EXPECT_EQ(points.count(other), 0u) << other;
      }
    }
  }
  // Members a release does not publish make no point.
  if (!tablet && major >= 5 && major <= 18) {
    EXPECT_EQ(points.count("host.status.resilient_srv_topo_server_counts.tput"), 0u);
  }
  if (tablet && major == 19) {
    EXPECT_EQ(points.count("host.status.app_conn_pool_capacity"), 0u);
  }

  // The cluster from the release's flag spelling, and the role in the release's word.
  ASSERT_TRUE(agent.WaitContains("running on cluster \"f77c659a33fa5339\"")) << agent.Output();
  ASSERT_TRUE(agent.WaitOutput(
      [&](const std::string&) { return !api_.RequestsTo("PUT", "/v2/hosts/7/config").empty(); }));
  const std::string state = !tablet ? "" : major <= 11 ? "master" : "primary";
  EXPECT_EQ(Body(api_.RequestsTo("PUT", "/v2/hosts/7/config")[0]),
            json({{"role", kind}, {"replica-state", state}}));
  if (tablet) {
    EXPECT_THAT(agent.Output(),
                HasSubstr("connected to VT on http://127.0.0.1:" + std::to_string(port_) +
                          " [not ok: tablet is not serving"));
  }
  EXPECT_THAT(agent.Output(), ::testing::Not(HasSubstr("registerCluster: cmdline incomplete")));

  ASSERT_NO_FATAL_FAILURE(testutil::StopAgent(agent));
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseVarsEndToEnd,
                         ::testing::Values(Release{"v4", "vtgate"}, Release{"v4", "vttablet"},
                                           Release{"v9", "vtgate"}, Release{"v9", "vttablet"},
                                           Release{"v15", "vtgate"}, Release{"v15", "vttablet"},
                                           Release{"v19", "vtgate"}, Release{"v19", "vttablet"},
                                           Release{"v23", "vtgate"}, Release{"v23", "vttablet"}),
                         CaseName);

}  // namespace
}  // namespace nv::vitess
