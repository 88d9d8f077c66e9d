/*
 * Turns one parsed debug-variables document into metric points, driven by static tables that pair
 * a member name with part of a point name. The end of that name part decides the point's type and
 * any unit change. DebugVarsSampler::Process walks the simple, timing, category, memory and rate
 * tables in turn and adds points to one Sample. Rate members also go through an ErrorRate, kept
 * between documents, so that a list is reported only when it changed. Process ends by dropping
 * rate keys the document lacked and by checking that the watched counter did not go down.
 */
#include "vitess/server_metrics.h"

#include <cmath>
#include <set>

#include "core/gofmt.h"
#include "telemetry/metric_name.h"
#include "vitess/identity.h"

namespace nv::vitess {
namespace {

// SampleMetrics adds this prefix itself, while the timing, category and rate functions expect a
// name that already carries it. Passing it to SampleMetrics as well would double it.
constexpr const char* kPrefix = "host.status.";

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: for a shorter string the subtraction would wrap and compare
  // would throw.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Adds a point named `name` by the suffix rule; `category` selects the category column.
void AddBySuffix(telemetry::Sample& sample, std::string name, double v, bool category) {
  // A name with none of the suffixes below stays a gauge and keeps its value as it is.
  uint8_t type = telemetry::kTypeGauge;
  if (EndsWith(name, ".tput")) {
    type = telemetry::kTypeTotal;
  } else if (EndsWith(name, ".time_us*")) {
    // The star only marks a time that accumulates. It is removed here so that it never shows in
    // the point's name, and the type becomes a total instead of a gauge.
    name.pop_back();
    type = telemetry::kTypeTotal;
    // Category members hold milliseconds and the others nanoseconds, so the flag picks the way to
    // microseconds: 12 in BufferFailoverDurationSumMs becomes 12000, while 5000000 in
    // HeartbeatCumulativeLagNs becomes 5000.
    v = category ? v * 1000 : v / 1000;
  } else if (EndsWith(name, ".time_us")) {
    v = category ? v * 1000 : v / 1000;
  }
  sample.Add(name, v, type);
}

// A positive JSON number, as a double.
std::optional<double> Positive(const nlohmann::json& v) {
  // Strings, objects and null give no value instead of letting the conversion throw.
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  // Written as a negation so that NaN is rejected together with zero and negative numbers.
  if (!(d > 0)) return std::nullopt;
  return d;
}

// Builds the 64 pool rows as the product of 8 pools and 8 kinds. "AppConnPool" with "WaitTime"
// gives the row "AppConnPoolWaitTime" -> "app_conn_pool_wait.time_us*".
Table PoolMembers() {
  static const std::pair<const char*, const char*> kPools[] = {
      {"AppConnPool", "app_conn_pool"},        {"ConnPool", "conn_pool"},
      {"DbaConnPool", "dba_conn_pool"},        {"FoundRowsPool", "found_rows_pool"},
      {"MessagerPool", "messager_pool"},       {"StreamConnPool", "stream_conn_pool"},
      {"TransactionPool", "transaction_pool"}, {"TxReadPool", "txread_pool"}};
  static const std::pair<const char*, const char*> kKinds[] = {
      {"Active", "_active"},       {"Available", "_available"},
      {"Capacity", "_capacity"},   {"IdleClosed", "_idle_closed.tput"},
      {"InUse", "_inuse"},         {"MaxCap", "_maxcap"},
      {"WaitCount", "_wait.tput"}, {"WaitTime", "_wait.time_us*"}};
  Table t;
  for (const auto& [member, stem] : kPools)
    for (const auto& [kind, suffix] : kKinds)
      t.emplace_back(std::string(member) + kind, std::string(stem) + suffix);
  return t;
}

// Members that only grow carry ".tput" and become totals; the rest are gauges. Both kinds' table
// sets copy this one on their first call, so that call must come after this file's static
// initialisation.
const Table kMemory = {{"Alloc", "alloc"},
                       {"Sys", "sys"},
                       {"Lookups", "lookups.tput"},
                       {"Mallocs", "mallocs.tput"},
                       {"Frees", "frees.tput"},
                       {"HeapAlloc", "heap_alloc"},
                       {"HeapSys", "heap_sys"},
                       {"HeapIdle", "heap_idle"},
                       {"HeapInuse", "heap_inuse"},
                       {"HeapReleased", "heap_released"},
                       {"HeapObjects", "heap_objects"},
                       {"StackInuse", "stack_inuse"},
                       {"StackSys", "stack_sys"},
                       {"MSpanInuse", "m_span_inuse"},
                       {"MSpanSys", "m_span_sys"},
                       {"MCacheInuse", "m_cache_inuse"},
                       {"MCacheSys", "m_cache_sys"},
                       {"BuckHashSys", "buck_hash_sys"},
                       {"GCSys", "gc_sys"},
                       {"OtherSys", "other_sys"},
                       {"NextGC", "next_gc"}};

}  // namespace

// The tables are built once and not freed, so the reference stays valid until the process ends.
// The watched name must match the point SampleCountTimeMetrics makes for MysqlServerTimings, or a
// restart goes unnoticed. The order of the rate rows matters too: the members share previous lists
// by inner key, so the first row reports a list that is the same in all of them.
const DebugVarsTables& VtgateTables() {
  static const DebugVarsTables* t = new DebugVarsTables{
      "host.status.mysql_server_timings.total_count.tput",
      {{"BufferSize", "buffer_size"},
       {"ConnAccepted", "conn_accepted.tput"},
       {"ConnCount", "conn_count"},
       {"FilteredReplicationUnfriendlyStatementsCount",
        "filtered_replication_unfriendly_statements_count.tput"},
       {"GatewayStatsChanFullCount", "gateway_stats_chan_full_count.tput"},
       {"MaxFds", "max_fds"},
       {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
       {"MysqlServerConnCount", "mysql_server_conn_count"},
       {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
       {"MysqlServerConnSlow", "mysql_server_conn_slow"},
       {"PartialSuccessScatterQueries", "partial_success_scatter_queries.tput"},
       {"QueryPlanCacheCapacity", "query_plan_cache_capacity"},
       {"QueryPlanCacheEvictions", "query_plan_cache_evictions.tput"},
       {"QueryPlanCacheLength", "query_plan_cache_length"},
       {"QueryPlanCacheSize", "query_plan_cache_size"},
       {"TopologyWatcherMaxRefreshLag", "topology_watcher_max_refresh_lag.time_us"}},
      {{"MysqlServerTimings", "mysql_server_timings."},
       {"TopologyConnOperations", "topology_conn_operations."},
       {"VtgateApi", "vtgate_api."},
       {"VttabletCall", "vttablet_call."}},
      {{"BufferFailoverDurationSumMs", "buffer_failover.time_us*"},
       {"BufferRequestsBuffered", "buffer_requests_buffered.tput"},
       {"BufferRequestsBufferedDryRun", "buffer_requests_buffered_dryrun.tput"},
       {"BufferRequestsDrained", "buffer_requests_drained.tput"},
       {"BufferRequestsEvicted", "buffer_requests_evicted.tput"},
       {"BufferRequestsSkipped", "buffer_requests_skipped.tput"},
       {"BufferStarts", "buffer_starts.tput"},
       {"BufferStops", "buffer_stops.tput"},
       {"BufferUtilizationDryRunSum", "buffer_utilization_dryrun_sum"},
       {"BufferUtilizationSum", "buffer_utilization_sum"},
       {"HealthcheckConnections", "healthcheck_connections.tput"},
       {"HealthcheckErrors", "healthcheck_errors.tput"},
       {"QueriesProcessed", "queries_processed.tput"},
       {"QueriesRouted", "queries_routed.tput"},
       {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
       {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
       {"VtGateWarnings", "vtgate_warnings.tput"},
       {"VtgateApiErrorCounts", "vtgate_api_error_counts.tput"},
       {"VtgateApiRowsReturned", "vtgate_api_rows_returned.tput"},
       {"VtgateVSchemaCounts", "vtgate_vschema_counts.tput"},
       {"VttabletCallErrorCount", "vttablet_call_error_count.tput"},
       {"ResilientSrvTopoServerCounts", "resilient_srv_topo_server_counts.tput"},
       {"TopologyConnErrors", "topology_conn_errors.tput"}},
      {{"ErrorsByKeyspace", "errors_by_keyspace"},
       {"ErrorsByDbType", "errors_by_db_type"},
       {"ErrorsByCode", "errors_by_code"},
       {"ErrorsByOperation", "errors_by_operation"}},
      kMemory};
  return *t;
}

// Builds the tablet tables in a lambda because the simple table is joined from two parts. The
// empty watched name turns off the restart check in Process, and the empty rate table means no
// rate points and no computed totals.
const DebugVarsTables& VttabletTables() {
  static const DebugVarsTables* t = [] {
    Table simple = PoolMembers();
    const Table others = {
        {"ConnAccepted", "conn_accepted.tput"},
        {"ConnCount", "conn_count"},
        {"HeartbeatCumulativeLagNs", "heartbeat_lag.time_us*"},
        {"HeartbeatReadErrors", "heartbeat_read_errors.tput"},
        {"HeartbeatReads", "heartbeat_reads.tput"},
        {"HeartbeatWriteErrors", "heartbeat_write_errors.tput"},
        {"HeartbeatWrites", "heartbeat_writes.tput"},
        {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
        {"MysqlServerConnCount", "mysql_server_conn_count"},
        {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
        {"MysqlServerConnSlow", "mysql_server_conn_slow"},
        {"QueryCacheCapacity", "query_cache_capacity"},
        {"QueryCacheEvictions", "query_cache_evictions.tput"},
        {"QueryCacheLength", "query_cache_length"},
        {"QueryCacheSize", "query_cache_size"},
        {"QueryPoolWaiters", "query_pool_waiters"},
        {"TransactionPoolWaiters", "transaction_pool_waiters"},
        {"VReplicationSecondsBehindMasterMax", "vreplication_seconds_behind_master_max"},
        {"VReplicationStreamCount", "vreplication_stream_count"},
        {"VSchemaErrors", "vschema_errors.tput"},
        {"VSchemaUpdates", "vschema_updates.tput"}};
    // The join has to be done before the table is moved into the result below.
    simple.insert(simple.end(), others.begin(), others.end());
    return new DebugVarsTables{"",
                               std::move(simple),
                               {{"ExternalReparents", "external_reparents."},
                                {"MessageDelay", "message_delay."},
                                {"Mysql", "mysql."},
                                {"MysqlAllPrivs", "mysql_all_privs."},
                                {"MysqlApp", "mysql_app."},
                                {"MysqlDba", "mysql_dba."},
                                {"MysqlServerTimings", "mysql_server_timings."},
                                {"Queries", "queries."},
                                {"TopologyConnOperations", "topology_conn_operations."},
                                {"Transactions", "transactions."},
                                {"Waits", "waits."}},
                               {{"Errors", "errors.tput"},
                                {"InternalErrors", "internal_errors.tput"},
                                {"Kills", "kills.tput"},
                                {"TabletTypeCount", "tablet_type_count"},
                                {"TopologyConnErrors", "topology_conn_errors.tput"},
                                {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
                                {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
                                {"Warnings", "warnings.tput"}},
                               {},
                               kMemory};
  }();
  return *t;
}

const std::vector<std::string>& MemberSuccessors(std::string_view member) {
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  // The transparent comparator lets find take the string_view without making a temporary string.
  static const Map* successors =
      new Map{{"QueryCacheCapacity", {"QueryEnginePlanCacheCapacity"}},
              {"QueryCacheEvictions", {"QueryEnginePlanCacheEvictions"}},
              {"QueryCacheLength", {"QueryEnginePlanCacheLength"}},
              {"QueryCacheSize", {"QueryEnginePlanCacheSize"}},
              {"QueriesProcessed", {"QueryExecutions"}},
              {"QueriesRouted", {"QueryRoutes"}},
              {"VReplicationSecondsBehindMasterMax", {"VReplicationLagSecondsMax"}},
              {"ResilientSrvTopoServerCounts", {"ResilientSrvTopoServer"}}};
  // The function returns a reference, so the "no successors" answer needs an object that outlives
  // the call.
  static const std::vector<std::string> kNone;
  auto it = successors->find(member);
  return it == successors->end() ? kNone : it->second;
}

const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view member) {
  if (!doc.is_object()) return nullptr;
  // Presence alone decides. An original name holding an unusable value, such as null, still hides
  // its successor. The returned pointer refers into the document and must not outlive it.
  if (auto it = doc.find(member); it != doc.end()) return &*it;
  for (const std::string& next : MemberSuccessors(member)) {
    if (auto it = doc.find(next); it != doc.end()) return &*it;
  }
  return nullptr;
}

bool DebugVarsMemberRead(std::string_view name) {
  static const std::set<std::string, std::less<>>* names = [] {
    // These names stand in no table row, so they are listed by hand. Rows added to the tables
    // below are picked up without a change here.
    auto* out = new std::set<std::string, std::less<>>{"memstats", "cmdline", "TabletType"};
    for (const DebugVarsTables* t : {&VtgateTables(), &VttabletTables()}) {
      // The memory table is left out because its names are looked up inside "memstats", not at the
      // top level.
      for (const Table* table : {&t->simple, &t->timing, &t->category, &t->rate})
        for (const auto& row : *table) {
          out->insert(row.first);
          for (const auto& next : MemberSuccessors(row.first)) out->insert(next);
        }
    }
    for (const auto& n : HostVarNames()) out->insert(n);
    return out;
  }();
  return names->count(name) != 0;
}

Result<bool> ErrorRate::Equal(const nlohmann::json& list, const std::string& key) const {
  auto it = lists_.find(key);
  if (it == lists_.end()) return Errorf("keyspace %s not found", key);
  const auto& stored = it->second;
  if (!list.is_array() || list.size() != stored.size()) return false;
  for (size_t i = 0; i < stored.size(); i++) {
    // Exact comparison works because both sides were converted from JSON in the same way, so a
    // list sent again unchanged compares equal. A non-number counts as a difference.
    if (!list[i].is_number() || list[i].get<double>() != stored[i]) return false;
  }
  return true;
}

bool ErrorRate::Store(const std::string& key, const nlohmann::json& list) {
  // The limit applies to new keys only: with 1024 keys kept, a known key can still have its list
  // replaced.
  if (lists_.size() >= kMaxRateKeys && !Has(key)) return false;
  std::vector<double> v;
  v.reserve(list.size());
  // The conversion throws on a non-number, so callers must check the list first, as
  // SampleStatRatesMetrics does with RateList.
  for (const auto& e : list) v.push_back(e.get<double>());
  lists_[key] = std::move(v);
  seen_.insert(key);
  return true;
}

// Call this once per document, after the last rate member. Between two members it would drop keys
// that only the later one holds. A key that was forgotten and comes back is treated as new.
void ErrorRate::ForgetUnseen() {
  std::erase_if(lists_, [&](const auto& entry) { return seen_.count(entry.first) == 0; });
  seen_.clear();
}

int64_t SaturatingInt64(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  // Strictly less, because -2^63 itself fits the type. What passes both bounds is cut towards
  // zero, so 3.9 gives 3.
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

void SampleMetrics(const nlohmann::json& doc, const Table& table, const std::string& prefix,
                   telemetry::Sample& sample) {
  for (const auto& [member, suffix] : table) {
    const nlohmann::json* v = FindMember(doc, member);
    if (v == nullptr) continue;
    // Zero makes no point, so a missing point can mean either a zero or an absent member.
    if (auto p = Positive(*v)) AddBySuffix(sample, kPrefix + prefix + suffix, *p, false);
  }
}

// Looks the member up by its exact name, without successors. The count and the time are
// independent: either one can be missing or zero and the other is still added.
void SampleCountTimeMetrics(const std::string& member, const std::string& prefix,
                            const nlohmann::json& doc, telemetry::Sample& sample) {
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_object()) return;
  if (auto c = it->find("TotalCount"); c != it->end()) {
    if (auto v = Positive(*c)) sample.Add(prefix + "total_count.tput", *v, telemetry::kTypeTotal);
  }
  if (auto t = it->find("TotalTime"); t != it->end()) {
    // Nanoseconds to microseconds: 2500000 becomes 2500.
    if (auto v = Positive(*t))
      sample.Add(prefix + "total_time.time_us", *v / 1000, telemetry::kTypeTotal);
  }
}

void SampleCategorySummaryMetrics(const std::string& member, const std::string& name,
                                  const nlohmann::json& doc, telemetry::Sample& sample) {
  const nlohmann::json* it = FindMember(doc, member);
  if (it == nullptr || !it->is_object()) return;
  double sum = 0;
  for (const auto& v : *it) {
    // Entries that are negative or not numbers are left out instead of spoiling the sum: {"a": 3,
    // "b": -1, "c": 2} gives 5.
    if (auto p = Positive(v)) sum += *p;
  }
  // An empty member, or one with only zeros, makes no point. The flag selects the millisecond
  // conversion for time names.
  if (sum > 0) AddBySuffix(sample, name, sum, true);
}

namespace {

// Whether a rate value carries rates: a non-empty list of numbers.
bool RateList(const nlohmann::json& list) {
  // Callers rely on this check: taking the newest element needs a non-empty list, and the
  // conversions to double need numbers.
  if (!list.is_array() || list.empty()) return false;
  for (const auto& e : list) {
    if (!e.is_number()) return false;
  }
  return true;
}

// The element-wise sum of a rate member's lists, aligned on their newest elements, rounded to
// 1e-6; null when the member has no list or the sum is not finite.
nlohmann::json RateTotal(const nlohmann::json& member) {
  std::vector<double> sum;  // newest first
  for (const auto& [key, list] : member.items()) {
    if (!RateList(list)) continue;
    if (list.size() > sum.size()) sum.resize(list.size(), 0);
    // Index 0 is the newest element, so lists of different lengths line up at their recent end.
    // [1, 2, 3] and [10, 20] add up to 23, 12, 1 here and come out below as [1, 12, 23].
    for (size_t i = 0; i < list.size(); i++) sum[i] += list[list.size() - 1 - i].get<double>();
  }
  if (sum.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (auto it = sum.rbegin(); it != sum.rend(); ++it) {
    double scaled = *it * 1e6;
    // Testing the scaled value also catches a finite sum that overflows when multiplied.
    if (!std::isfinite(scaled)) return nullptr;
    // Rounding removes differences due to the order of addition: 0.1 + 0.2 becomes 0.3. Without
    // it, members with the same total could look changed to one another.
    out.push_back(std::round(scaled) / 1e6);
  }
  return out;
}

}  // namespace

bool RatesWithoutTotals(const nlohmann::json& doc, const Table& rate) {
  // An empty rate table must answer false here, since the loop below would otherwise pass with
  // nothing checked.
  if (rate.empty() || !doc.is_object()) return false;
  for (const auto& row : rate) {
    auto it = doc.find(row.first);
    if (it == doc.end() || !it->is_object() || it->contains(kRateTotalKey)) return false;
  }
  return true;
}

// Compares each inner key's list with the one kept from before and reports the newest element of a
// changed list. Since the kept lists are shared between members, a second member with the same key
// and list finds it unchanged and adds nothing; this is how a total comes out once per document.
void SampleStatRatesMetrics(const std::string& member, const std::string& prefix,
                            const nlohmann::json& doc, telemetry::Sample& sample,
                            ErrorRate& previous, bool first_tick, bool make_total) {
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_object()) return;
  // One key; false when the member's processing ends.
  auto one = [&](const std::string& key, const nlohmann::json& list) {
    // A value that is not a non-empty list of numbers carries no rate: skip the key.
    if (!RateList(list)) return true;
    bool add;
    if (previous.Has(key)) {
      // Marked before the comparison, because an unchanged list returns early and ForgetUnseen
      // would then drop its key.
      previous.Seen(key);
      auto eq = previous.Equal(list, key);
      if (!eq) return false;
      if (*eq) return true;
      previous.Store(key, list);
      add = true;
    } else {
      if (!previous.Store(key, list)) return true;  // too many keys: a new one is skipped
      // On the first tick lists are only stored as a baseline, since it is unknown whether they
      // are news. A key that first appears later is reported at once.
      add = !first_tick;
    }
    double newest = list.back().get<double>();
    // The list has been stored by now even when its newest rate is zero, so the next comparison is
    // against the current state.
    if (!add || !(newest > 0)) return true;
    std::string scrubbed = telemetry::ScrubMetricNameComponent(key);
    if (scrubbed.empty()) {
      // A key left with no usable characters is named only for the keyspace member; in the other
      // members it makes no point.
      if (member != "ErrorsByKeyspace") return true;
      scrubbed = "null_database";
    }
    // A newest rate of 0.5 gives a count of 30.
    sample.Add(prefix + "." + scrubbed, newest * 60, telemetry::kTypeCount);
    return true;
  };
  for (const auto& [key, list] : it->items()) {
    if (!one(key, list)) return;
  }
  if (make_total && !it->contains(kRateTotalKey)) {
    nlohmann::json total = RateTotal(*it);
    // The computed total goes last and through the same steps as a sent key, so the first-tick
    // rule and the key limit apply to it too.
    if (!total.is_null()) one(std::string(kRateTotalKey), total);
  }
}

DebugVarsSampler::Outcome DebugVarsSampler::Process(const nlohmann::json& doc, uint64_t host,
                                                    Ts ts) {
  Outcome out;
  out.sample.host = host;
  out.sample.timestamp = ts;
  telemetry::Sample& s = out.sample;
  // The order of the steps matters only later: the watched check needs the timing points, and
  // ForgetUnseen needs all rate members done.
  SampleMetrics(doc, tables_.simple, "", s);
  for (const auto& [member, prefix] : tables_.timing)
    SampleCountTimeMetrics(member, kPrefix + prefix, doc, s);
  for (const auto& [member, suffix] : tables_.category)
    SampleCategorySummaryMetrics(member, kPrefix + suffix, doc, s);
  if (auto mem = doc.find("memstats"); mem != doc.end() && mem->is_object())
    SampleMetrics(*mem, tables_.memory, "memstats.", s);
  // Decided once for the whole document, so either every rate member may get a computed total or
  // none does.
  const bool make_totals = RatesWithoutTotals(doc, tables_.rate);
  for (const auto& [member, stem] : tables_.rate)
    SampleStatRatesMetrics(member, kPrefix + stem, doc, s, previous_, first_tick_, make_totals);
  previous_.ForgetUnseen();
  if (!tables_.watched.empty()) {
    auto it = s.points.find(tables_.watched);
    bool present = it != s.points.end();
    double cur = present ? it->second.value : 0;
    // A missing point is not a decrease: the member may be absent or zero in this document. With
    // 500 kept and 20 read, the reason text says "decreased from 500 to 20".
    if (watched_prev_ > cur && present) {
      out.significant_change = Sprintf("%s decreased from %d to %d", tables_.watched,
                                       SaturatingInt64(watched_prev_), SaturatingInt64(cur));
      // Returns with the kept counter and the first-tick flag untouched, though the rate lists are
      // already updated. A sampler used further would go on comparing with the old, higher value.
      return out;
    }
    // The kept value only rises. After 500, a document without the point leaves 500 in place, so a
    // later 20 is still noticed.
    if (watched_prev_ <= cur) watched_prev_ = cur;
  }
  first_tick_ = false;
  return out;
}

}  // namespace nv::vitess
