/*
 * Feeds small JSON documents to DebugVarsSampler::Process and checks the points and change reports
 * that come back. The sampler carries state from one call to the next: the rate lists it has seen
 * and the last value of a watched counter. Tests of that state depend on the order of their ticks,
 * and several begin with an empty document so that the next one counts as a later tick. The
 * table-driven tests make a fresh sampler per row, so one document gives one predictable set of
 * points.
 */
#include "vitess/server_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nv::vitess {
namespace {

using nlohmann::json;

// An expected point. In the tables below 'g' goes with current values, 'd' with cumulative counts
// and times, and 'c' with error rates.
struct Point {
  std::string name;
  double value;
  char type;
};

// Checks for exactly these points: each wanted name must be present, and the equal size rules out
// extras as long as the wanted names are distinct. A wrong size does not stop the lookups, so the
// trace still shows which name is missing.
void ExpectPoints(const telemetry::Sample& s, const std::vector<Point>& want) {
  EXPECT_EQ(s.points.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = s.points.find(w.name);
    ASSERT_NE(it, s.points.end());
    EXPECT_DOUBLE_EQ(it->second.value, w.value);
    EXPECT_EQ(it->second.type, static_cast<uint8_t>(w.type));
  }
}

TEST(ServerMetrics, SuffixRulesAndShapes) {
  struct Case {
    const char* what;
    json doc;
    bool tablet;
    std::vector<Point> want;
  };
  // Times arrive in nanoseconds and leave in microseconds, so 2500000 becomes 2500. A category is
  // the sum of its usable entries: 2 + 3 = 5 ms gives 5000, while the string and -4 are skipped;
  // adding -4 would have given 1000. A zero count gives no point, yet the TotalTime beside it is
  // still sent.
  const Case cases[] = {
      {"zero gives nothing", {{"ConnCount", 0}}, false, {}},
      {"gauge", {{"ConnCount", 5}}, false, {{"host.status.conn_count", 5, 'g'}}},
      {"negative and non-numbers give nothing",
       {{"ConnCount", -1}, {"MaxFds", "many"}, {"BufferSize", nullptr}},
       false,
       {}},
      {"time gauge in microseconds",
       {{"TopologyWatcherMaxRefreshLag", 2500000}},
       false,
       {{"host.status.topology_watcher_max_refresh_lag.time_us", 2500, 'g'}}},
      {"starred time is cumulative",
       {{"HeartbeatCumulativeLagNs", 3000000}},
       true,
       {{"host.status.heartbeat_lag.time_us", 3000, 'd'}}},
      {"pool members",
       {{"TxReadPoolWaitTime", 7000}, {"ConnPoolInUse", 3}, {"ConnPoolWaitCount", 9}},
       true,
       {{"host.status.txread_pool_wait.time_us", 7, 'd'},
        {"host.status.conn_pool_inuse", 3, 'g'},
        {"host.status.conn_pool_wait.tput", 9, 'd'}}},
      {"category of milliseconds",
       {{"BufferFailoverDurationSumMs", {{"a", 2}, {"b", 3}, {"c", "x"}, {"d", -4}}}},
       false,
       {{"host.status.buffer_failover.time_us", 5000, 'd'}}},
      {"category that is not an object", {{"QueriesProcessed", 7}}, false, {}},
      {"timing",
       {{"VtgateApi",
         {{"TotalCount", 10}, {"TotalTime", 5000000}, {"Histograms", json::object()}}}},
       false,
       {{"host.status.vtgate_api.total_count.tput", 10, 'd'},
        {"host.status.vtgate_api.total_time.time_us", 5000, 'd'}}},
      {"timing without count",
       {{"VtgateApi", {{"TotalCount", 0}, {"TotalTime", 5000000}}}},
       false,
       {{"host.status.vtgate_api.total_time.time_us", 5000, 'd'}}},
      {"memstats",
       {{"memstats", {{"Alloc", 100}, {"Mallocs", 7}, {"PauseNs", {1, 2}}}}},
       true,
       {{"host.status.memstats.alloc", 100, 'g'}, {"host.status.memstats.mallocs.tput", 7, 'd'}}},
      {"memstats of another shape", {{"memstats", "none"}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sampler per row keeps remembered counters and rates from leaking between rows.
    DebugVarsSampler sampler(c.tablet ? VttabletTables() : VtgateTables());
    auto out = sampler.Process(c.doc, 9, 1700000000);
    EXPECT_FALSE(out.significant_change.has_value());
    EXPECT_EQ(out.sample.host, 9u);
    EXPECT_EQ(out.sample.timestamp, 1700000000u);
    ExpectPoints(out.sample, c.want);
  }
}

// Pins the number of entries in each table, so a member added or lost by accident fails here even
// when no document in these tests uses it.
TEST(ServerMetrics, TablesHaveTheirSizes) {
  EXPECT_EQ(VtgateTables().simple.size(), 16u);
  EXPECT_EQ(VtgateTables().timing.size(), 4u);
  EXPECT_EQ(VtgateTables().category.size(), 23u);
  EXPECT_EQ(VtgateTables().rate.size(), 4u);
  EXPECT_EQ(VttabletTables().simple.size(), 85u);
  EXPECT_EQ(VttabletTables().timing.size(), 11u);
  EXPECT_EQ(VttabletTables().category.size(), 8u);
  EXPECT_TRUE(VttabletTables().rate.empty());
  EXPECT_EQ(VttabletTables().memory.size(), 21u);
}

// A rate point is the last number of a key's list times 60, sent when the list differs from the
// one remembered for that key. So [0, 0.5] gives 30, and [0.5, 0.25] then gives 15.
TEST(ServerMetrics, RatesOnlyWhenChangedAndNotOnFirstTick) {
  DebugVarsSampler sampler(VtgateTables());
  const std::string name = "host.status.errors_by_keyspace.commerce";
  // First successful tick: keys are remembered, nothing is sent.
  auto t1 = sampler.Process({{"ErrorsByKeyspace", {{"customer", {0, 1}}}}}, 1, 1);
  EXPECT_FALSE(t1.sample.Has("host.status.errors_by_keyspace.customer"));
  // Second tick, key seen for the first time: sent.
  auto t2 = sampler.Process({{"ErrorsByKeyspace", {{"commerce", {0, 0.5}}}}}, 1, 2);
  ExpectPoints(t2.sample, {{name, 30, 'c'}});
  // Same list again: nothing new.
  auto t3 = sampler.Process({{"ErrorsByKeyspace", {{"commerce", {0, 0.5}}}}}, 1, 3);
  EXPECT_FALSE(t3.sample.Has(name));
  auto t4 = sampler.Process({{"ErrorsByKeyspace", {{"commerce", {0.5, 0.25}}}}}, 1, 4);
  ExpectPoints(t4.sample, {{name, 15, 'c'}});
}

TEST(ServerMetrics, RateKeysScrubbingAndSharing) {
  DebugVarsSampler sampler(VtgateTables());
  sampler.Process(json::object(), 1, 1);  // first tick done
  auto out = sampler.Process(
      {{"ErrorsByKeyspace", {{"", {1}}, {"Bad Key!", {2}}}}, {"ErrorsByCode", {{"--", {3}}}}}, 1,
      2);
  // Letters are lower-cased, and the space and '!' become underscores. The key "--" gives no point
  // at all, which the size check in ExpectPoints proves.
  ExpectPoints(out.sample, {{"host.status.errors_by_keyspace.null_database", 60, 'c'},
                            {"host.status.errors_by_keyspace.bad_key_", 120, 'c'}});
  // Two members sharing the inner key "All": the second compares with the first's list.
  DebugVarsSampler shared(VtgateTables());
  shared.Process(json::object(), 1, 1);
  auto s = shared.Process(
      {{"ErrorsByDbType", {{"All", {1, 2}}}}, {"ErrorsByKeyspace", {{"All", {1, 2}}}}}, 1, 2);
  // Lists are remembered by inner key alone, not by member and key. Once one member has sent [1,
  // 2] for "All", the other's equal list looks unchanged, so one point remains instead of two.
  EXPECT_EQ(s.sample.points.size(), 1u);
}

// Each skipped key fails in its own way: no list, an empty list, a string or a null in last place.
// "c" begins with a usable 1, so an earlier number does not stand in for a bad newest one. Only
// "e" survives, with 2 * 60 = 120.
TEST(ServerMetrics, MalformedRateValuesAreSkipped) {
  DebugVarsSampler sampler(VtgateTables());
  sampler.Process(json::object(), 1, 1);
  auto out = sampler.Process(
      {{"ErrorsByKeyspace",
        {{"a", "x"}, {"b", json::array()}, {"c", {1, "x"}}, {"d", {nullptr}}, {"e", {0, 2}}}},
       {"ErrorsByCode", 5}},
      1, 2);
  ExpectPoints(out.sample, {{"host.status.errors_by_keyspace.e", 120, 'c'}});
}

TEST(ServerMetrics, WatchedCounterDecreaseIsASignificantChange) {
  DebugVarsSampler sampler(VtgateTables());
  auto a = sampler.Process({{"MysqlServerTimings", {{"TotalCount", 1000}}}}, 1, 1);
  EXPECT_FALSE(a.significant_change);
  // An absent point leaves the remembered value alone.
  auto b = sampler.Process({{"ConnCount", 1}}, 1, 2);
  EXPECT_FALSE(b.significant_change);
  // Compared with the 1000 of the first tick. Had the tick between been taken as zero, 10 would
  // look like growth and go unreported.
  auto c = sampler.Process({{"MysqlServerTimings", {{"TotalCount", 10}}}}, 1, 3);
  ASSERT_TRUE(c.significant_change);
  EXPECT_EQ(*c.significant_change,
            "host.status.mysql_server_timings.total_count.tput decreased from 1000 to 10");
  // A tablet watches nothing.
  DebugVarsSampler tablet(VttabletTables());
  tablet.Process({{"MysqlServerTimings", {{"TotalCount", 1000}}}}, 1, 1);
  EXPECT_FALSE(
      tablet.Process({{"MysqlServerTimings", {{"TotalCount", 10}}}}, 1, 2).significant_change);
}

TEST(ServerMetrics, RateKeysAbsentFromTheDocumentAreForgotten) {
  DebugVarsSampler sampler(VtgateTables());
  sampler.Process({{"ErrorsByKeyspace", {{"a", {1}}}}}, 1, 1);
  // "a" is gone from the second document: it is forgotten, so its reappearance is new.
  sampler.Process({{"ErrorsByKeyspace", {{"b", {1}}}}}, 1, 2);
  // "b" has the list it had one tick earlier and stays silent. Without the forgetting, "a" would
  // match its list from the first tick and be silent too.
  auto out = sampler.Process({{"ErrorsByKeyspace", {{"a", {1}}, {"b", {1}}}}}, 1, 3);
  ExpectPoints(out.sample, {{"host.status.errors_by_keyspace.a", 60, 'c'}});

  ErrorRate rates;
  telemetry::Sample sample;
  SampleStatRatesMetrics("ErrorsByCode", "p", {{"ErrorsByCode", {{"x", {1}}, {"y", {1}}}}}, sample,
                         rates, true);
  // Both keys have just been seen, so both stay, and a new round begins. The second document shows
  // only "y", so the next call drops "x"; if this call did not start a new round, "x" would
  // survive.
  rates.ForgetUnseen();
  SampleStatRatesMetrics("ErrorsByCode", "p", {{"ErrorsByCode", {{"y", {1}}}}}, sample, rates,
                         false);
  rates.ForgetUnseen();
  EXPECT_EQ(rates.size(), 1u);
  EXPECT_TRUE(rates.Has("y"));
}

// With 500 keys over the limit, neither the sample nor the remembered store may grow past
// kMaxRateKeys. The direct call in the second half is there to look at the store, which the
// sampler does not show.
TEST(ServerMetrics, RateKeysAreCapped) {
  json keys = json::object();
  for (size_t i = 0; i < kMaxRateKeys + 500; i++) keys["k" + std::to_string(i)] = {1};
  DebugVarsSampler sampler(VtgateTables());
  sampler.Process(json::object(), 1, 1);
  auto out = sampler.Process({{"ErrorsByKeyspace", keys}}, 1, 2);
  // The equality is exact because the other error members are absent, so no computed total is
  // added on top.
  EXPECT_EQ(out.sample.points.size(), kMaxRateKeys);
  ErrorRate rates;
  telemetry::Sample sample;
  SampleStatRatesMetrics("ErrorsByKeyspace", "p", {{"ErrorsByKeyspace", keys}}, sample, rates,
                         false);
  EXPECT_EQ(rates.size(), kMaxRateKeys);
  EXPECT_EQ(sample.points.size(), kMaxRateKeys);
}

TEST(ServerMetrics, HugeWatchedValuesConvertSaturated) {
  struct Case {
    double in;
    int64_t want;
  };
  // 2^63 is one more than INT64_MAX, and INT64_MAX itself rounds to it as a double, so a plain
  // "greater than" check would let it through to a cast that C++ leaves undefined.
  // 9223372036854774784 is 2^63 - 1024, the largest double below that bound, and must convert
  // exactly. NaN gives 0, and fractions are cut toward zero.
  const Case cases[] = {
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
      {std::nan(""), 0},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},
      {-2.9, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SaturatingInt64(c.in), c.want);
  }
  // The watched counter goes through the same conversion: 1e300 is remembered as INT64_MAX, the
  // number the message then shows.
  DebugVarsSampler sampler(VtgateTables());
  sampler.Process({{"MysqlServerTimings", {{"TotalCount", 1e300}}}}, 1, 1);
  auto out = sampler.Process({{"MysqlServerTimings", {{"TotalCount", 10}}}}, 1, 2);
  ASSERT_TRUE(out.significant_change);
  EXPECT_EQ(*out.significant_change,
            "host.status.mysql_server_timings.total_count.tput decreased from "
            "9223372036854775807 to 10");
}

TEST(ServerMetrics, OnlyReadMembersOfDebugVarsAreKept) {
  for (const char* name : {"ConnCount", "ErrorsByKeyspace", "MysqlServerTimings", "memstats",
                           "cmdline", "TabletType", "BuildGitRev", "AppConnPoolActive"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(DebugVarsMemberRead(name));
  }
  // "memstat" is a prefix of the kept "memstats" and is still refused, so the whole name has to
  // match.
  for (const char* name : {"QueryCounts", "TableRows", "", "memstat"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DebugVarsMemberRead(name));
  }
}

// The members each release publishes under its own names, and the metric each one feeds: the
// same names as the members of the oldest releases.
TEST(ServerMetrics, ReleasesFeedTheSameMetricsUnderTheSameNames) {
  // The wanted points are exact, so a member without a metric, such as MessagerPoolExhausted,
  // fails its row if it starts to produce one.
  struct Case {
    const char* release;
    bool tablet;
    json doc;
    std::vector<Point> want;
  };
  const json timing = {
      {"TotalCount", 4},
      {"TotalTime", 2000000},
      {"Histograms", {{"Execute", {{"500000", 4}, {"Count", 4}, {"Time", 2000000}}}}}};
  // Where a metric has an old and a new member name and both are present, the values are not
  // added: 7 is expected and not 16, or the same events would count twice. Entries within one
  // category are summed, so the v23 executions 5 + 2 give 7 and the routes 5 + 4 give 9, whatever
  // plan or tablet type the key names.
  const Case cases[] = {
      {"v4 vttablet",
       true,
       {{"QueryCacheLength", 80},
        {"QueryCacheEvictions", 3},
        {"VReplicationSecondsBehindMasterMax", 7},
        {"MessagerPoolExhausted", 1},
        {"QueryPoolWaiters", 2}},
       {{"host.status.query_cache_length", 80, 'g'},
        {"host.status.query_cache_evictions.tput", 3, 'd'},
        {"host.status.vreplication_seconds_behind_master_max", 7, 'g'},
        {"host.status.query_pool_waiters", 2, 'g'}}},
      {"v13 vttablet: the lag maximum renamed",
       true,
       {{"VReplicationLagSecondsMax", 7}, {"QueryCacheSize", 81}},
       {{"host.status.vreplication_seconds_behind_master_max", 7, 'g'},
        {"host.status.query_cache_size", 81, 'g'}}},
      {"v12 vttablet: both lag names, the old one is used",
       true,
       {{"VReplicationSecondsBehindMasterMax", 7}, {"VReplicationLagSecondsMax", 9}},
       {{"host.status.vreplication_seconds_behind_master_max", 7, 'g'}}},
      {"v19 vttablet: smart pools, no AppConnPool or DbaConnPool",
       true,
       {{"ConnPoolCapacity", 20},
        {"ConnPoolWaitTime", 150000},
        {"ConnPoolWaitCount", 5},
        {"ConnPoolIdleClosed", 2},
        {"ConnPoolMaxLifetimeClosed", 4},
        {"ConnPoolGet", 900},
        {"ConnPoolGetSetting", 3},
        {"TransactionPoolInUse", 2},
        {"StreamConnPoolAvailable", 18}},
       {{"host.status.conn_pool_capacity", 20, 'g'},
        {"host.status.conn_pool_wait.time_us", 150, 'd'},
        {"host.status.conn_pool_wait.tput", 5, 'd'},
        {"host.status.conn_pool_idle_closed.tput", 2, 'd'},
        {"host.status.transaction_pool_inuse", 2, 'g'},
        {"host.status.stream_conn_pool_available", 18, 'g'}}},
      {"v22 vttablet: old and new plan cache names, the old ones are used",
       true,
       {{"QueryCacheLength", 80}, {"QueryEnginePlanCacheLength", 99}},
       {{"host.status.query_cache_length", 80, 'g'}}},
      {"v23 vttablet: the query engine's plan cache",
       true,
       {{"QueryEnginePlanCacheLength", 81},
        {"QueryEnginePlanCacheSize", 82},
        {"QueryEnginePlanCacheCapacity", 5000},
        {"QueryEnginePlanCacheEvictions", 3},
        {"QueryEnginePlanCacheHits", 700},
        {"QueryEnginePlanCacheMisses", 30},
        {"Queries", timing}},
       {{"host.status.query_cache_length", 81, 'g'},
        {"host.status.query_cache_size", 82, 'g'},
        {"host.status.query_cache_capacity", 5000, 'g'},
        {"host.status.query_cache_evictions.tput", 3, 'd'},
        {"host.status.queries.total_count.tput", 4, 'd'},
        {"host.status.queries.total_time.time_us", 2000, 'd'}}},
      {"v4 vtgate",
       false,
       {{"QueriesProcessed", {{"SelectEqualUnique", 5}, {"Insert", 2}}},
        {"QueriesRouted", {{"SelectEqualUnique", 5}}},
        {"ResilientSrvTopoServerCounts", {{"GetSrvKeyspaceNames", 3}}}},
       {{"host.status.queries_processed.tput", 7, 'd'},
        {"host.status.queries_routed.tput", 5, 'd'},
        {"host.status.resilient_srv_topo_server_counts.tput", 3, 'd'}}},
      {"v20 vtgate: the srvtopo counts renamed",
       false,
       {{"ResilientSrvTopoServer", {{"GetSrvKeyspaceNames", 3}, {"GetSrvKeyspace", 4}}}},
       {{"host.status.resilient_srv_topo_server_counts.tput", 7, 'd'}}},
      {"v22 vtgate: deprecated and new query counts, the old ones are used",
       false,
       {{"QueriesProcessed", {{"Select", 5}}},
        {"QueryExecutions", {{"SELECT.Scatter.PRIMARY", 9}}}},
       {{"host.status.queries_processed.tput", 5, 'd'}}},
      {"v23 vtgate: executions and routes by query, plan and tablet type",
       false,
       {{"QueryExecutions", {{"SELECT.Passthrough.PRIMARY", 5}, {"INSERT.Scatter.PRIMARY", 2}}},
        {"QueryRoutes", {{"SELECT.Passthrough.PRIMARY", 5}, {"INSERT.Scatter.PRIMARY", 4}}},
        {"QueryExecutionsByTable", {{"SELECT.customer", 5}}},
        {"QueryPlanCacheLength", 120},
        {"VtgateApi", timing}},
       {{"host.status.queries_processed.tput", 7, 'd'},
        {"host.status.queries_routed.tput", 9, 'd'},
        {"host.status.query_plan_cache_length", 120, 'g'},
        {"host.status.vtgate_api.total_count.tput", 4, 'd'},
        {"host.status.vtgate_api.total_time.time_us", 2000, 'd'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    DebugVarsSampler sampler(c.tablet ? VttabletTables() : VtgateTables());
    // One tick is enough: none of these documents has error rates, which are held back on the
    // first tick.
    ExpectPoints(sampler.Process(c.doc, 1, 1).sample, c.want);
    // What the client keeps of a document: every member used above survives its filter.
    for (const auto& [member, value] : c.doc.items()) {
      // Names the members that feed no metric; the filter must refuse exactly those. A new name
      // that loses to an old one in the same document still counts as used, since a later release
      // sends it alone. A new row with an unread member needs an entry here.
      bool used = member != "QueryEnginePlanCacheHits" && member != "QueryEnginePlanCacheMisses" &&
                  member != "QueryExecutionsByTable" && member != "MessagerPoolExhausted" &&
                  !member.starts_with("ConnPoolMaxLifetime") && !member.starts_with("ConnPoolGet");
      EXPECT_EQ(DebugVarsMemberRead(member), used) << member;
    }
  }
}

// Rates as every release writes them: the four members together, no "All" key. The totals
// are made from the other keys and sent once per change, like a total the server sends.
TEST(ServerMetrics, RateTotalsWhenTheServerWritesNone) {
  // Db type and operation carry the code's lists.
  auto doc = [](json keyspace, json code) {
    // The codes all write to one key, so with several codes the last list would stay. The calls
    // below pass at most one code, which keeps these members in step with it.
    json by_type = json::object(), by_operation = json::object();
    for (const auto& [key, list] : code.items()) {
      by_type["PRIMARY"] = list;
      by_operation["Execute"] = list;
    }
    return json{{"ErrorsByKeyspace", std::move(keyspace)},
                {"ErrorsByDbType", std::move(by_type)},
                {"ErrorsByCode", std::move(code)},
                {"ErrorsByOperation", std::move(by_operation)}};
  };
  DebugVarsSampler sampler(VtgateTables());
  // Before the server's second snapshot every member is {}: nothing.
  auto t1 = sampler.Process(doc(json::object(), json::object()), 1, 1);
  EXPECT_TRUE(t1.sample.points.empty());
  // 0.1 + 0.2 is not 0.3 in floating point: the rounded sums agree, one total goes out.
  auto t2 = sampler.Process(
      doc({{"commerce", {0, 0.1}}, {"", {0, 0.2}}}, {{"INVALID_ARGUMENT", {0, 0.3}}}), 1, 2);
  // The totals share the remembered key "All", so the first one sent silences equal ones after it.
  // Unrounded, 0.1 + 0.2 is 0.30000000000000004 and would differ from the other members' 0.3,
  // sending a second total. The value is 0.3 * 60 = 18.
  ExpectPoints(t2.sample, {{"host.status.errors_by_keyspace.commerce", 6, 'c'},
                           {"host.status.errors_by_keyspace.null_database", 12, 'c'},
                           {"host.status.errors_by_keyspace.all", 18, 'c'},
                           {"host.status.errors_by_db_type.primary", 18, 'c'},
                           {"host.status.errors_by_code.invalid_argument", 18, 'c'},
                           {"host.status.errors_by_operation.execute", 18, 'c'}});
  // The same lists again: nothing new, and no total flapping between the members.
  auto t3 = sampler.Process(
      doc({{"commerce", {0, 0.1}}, {"", {0, 0.2}}}, {{"INVALID_ARGUMENT", {0, 0.3}}}), 1, 3);
  EXPECT_TRUE(t3.sample.points.empty());
  // A key that appears later has a shorter list: the sum is aligned on the newest rates.
  auto t4 = sampler.Process(doc({{"commerce", {0, 0.1, 0.5}}, {"customer", {0.25}}},
                                {{"INVALID_ARGUMENT", {0, 0.1, 0.75}}}),
                            1, 4);
  // Aligned at the end, 0.25 is added to 0.5 and gives 0.75 * 60 = 45. Aligned at the front, the
  // last entry would stay 0.5 and give 30.
  ASSERT_TRUE(t4.sample.Has("host.status.errors_by_keyspace.all"));
  EXPECT_DOUBLE_EQ(t4.sample.points.at("host.status.errors_by_keyspace.all").value, 45);

  // A document of the old kind (totals given) and one lacking a member are read as they are.
  const json with_all = {{"ErrorsByKeyspace", {{"commerce", {1}}, {"All", {1}}}},
                         {"ErrorsByDbType", {{"PRIMARY", {1}}}},
                         {"ErrorsByCode", {{"X", {2}}}},
                         {"ErrorsByOperation", {{"Execute", {1}}}}};
  EXPECT_FALSE(RatesWithoutTotals(with_all, VtgateTables().rate));
  // "All" is erased as well because its presence alone already makes the answer false, which would
  // hide the effect of the missing member.
  json partial = with_all;
  partial.erase("ErrorsByOperation");
  partial["ErrorsByKeyspace"].erase("All");
  EXPECT_FALSE(RatesWithoutTotals(partial, VtgateTables().rate));
  // The four members are present without a total, so it is the empty tablet table that makes this
  // false.
  EXPECT_FALSE(RatesWithoutTotals(doc({{"a", {1}}}, {{"b", {1}}}), VttabletTables().rate));
  // A sum that overflows makes no total.
  DebugVarsSampler huge(VtgateTables());
  huge.Process(doc(json::object(), json::object()), 1, 1);
  // 1e308 + 1e308 is above the largest double, about 1.8e308, and becomes infinity. Only the total
  // is left out; the keys keep their points.
  auto h = huge.Process(doc({{"a", {1e308}}, {"b", {1e308}}}, json::object()), 1, 2);
  EXPECT_FALSE(h.sample.Has("host.status.errors_by_keyspace.all"));
  EXPECT_TRUE(h.sample.Has("host.status.errors_by_keyspace.a"));
}

}  // namespace
}  // namespace nv::vitess
