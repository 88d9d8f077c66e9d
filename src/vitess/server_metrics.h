// Server metrics from the debug-variables document: the tables that map the members a
// vtgate or vttablet publishes to "host.status." metric points, and the per-tick reduction
// of one document into one Sample. A DebugVarsSampler belongs to one task (not thread-safe):
// it keeps the previous rate lists, the first-tick flag and the watched counter across ticks.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/ts.h"
#include "telemetry/sample.h"

namespace nv::vitess {

using Table = std::vector<std::pair<std::string, std::string>>;  // member -> name part

struct DebugVarsTables {
  std::string watched;  // point whose decrease means a server restart; empty: none
  Table simple;         // member -> suffix
  Table timing;         // member -> prefix ending in "."
  Table category;       // member -> suffix
  Table rate;           // member -> stem (vtgate only)
  Table memory;         // member of "memstats" -> suffix
};

const DebugVarsTables& VtgateTables();
const DebugVarsTables& VttabletTables();

// Later server releases publish some members under new names, with the same shape. The table
// members above keep their original names; a member absent from a document is looked up under
// its successors, in order (the first one present is used):
//   QueryCache{Capacity,Evictions,Length,Size} -> QueryEnginePlanCache{...}
//   QueriesProcessed -> QueryExecutions, QueriesRouted -> QueryRoutes
//   VReplicationSecondsBehindMasterMax -> VReplicationLagSecondsMax
//   ResilientSrvTopoServerCounts -> ResilientSrvTopoServer
// A document carrying both names (a release that still publishes the old one) uses the old.
const std::vector<std::string>& MemberSuccessors(std::string_view member);

// The member `member` of `doc`, or its first successor present; null when none is.
const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view member);

// The inner key that carries a rate member's total. Servers that do not publish it get one
// made from the member's other keys (RatesWithoutTotals, SampleStatRatesMetrics).
inline constexpr std::string_view kRateTotalKey = "All";

// Whether the agent reads the top-level member `name` of /debug/vars: the members of both
// kinds' tables and their successors, "memstats", "cmdline", "TabletType" and the host
// variables.
bool DebugVarsMemberRead(std::string_view name);

// Most inner keys of the rate members remembered at once; keys beyond it are skipped.
inline constexpr size_t kMaxRateKeys = 1024;

// Previous rate lists, by inner key, shared by every rate member. Keys absent from a whole
// document are forgotten (ForgetUnseen), and at most kMaxRateKeys are kept.
class ErrorRate {
 public:
  bool Has(const std::string& key) const { return lists_.count(key) != 0; }
  // Whether `list` equals the stored list of `key`; error "keyspace %s not found" when absent.
  Result<bool> Equal(const nlohmann::json& list, const std::string& key) const;
  // Stores the list and marks the key as seen; false (nothing stored) for a new key when
  // kMaxRateKeys keys are already kept.
  bool Store(const std::string& key, const nlohmann::json& list);
  // Marks a key as present in the current document.
  void Seen(const std::string& key) { seen_.insert(key); }
  // Forgets the keys not seen since the last call.
  void ForgetUnseen();
  size_t size() const { return lists_.size(); }

 private:
  std::map<std::string, std::vector<double>> lists_;
  std::set<std::string> seen_;
};

// A double as a 64-bit integer, saturated at the type's bounds (NaN gives 0): never an
// undefined conversion.
int64_t SaturatingInt64(double v);

// Adds points for the members of `doc` named in `table` (single numbers > 0).
void SampleMetrics(const nlohmann::json& doc, const Table& table, const std::string& prefix,
                   telemetry::Sample& sample);
// Adds the "total_count.tput" and "total_time.time_us" points of a timing member.
void SampleCountTimeMetrics(const std::string& member, const std::string& prefix,
                            const nlohmann::json& doc, telemetry::Sample& sample);
// Adds one point for the sum of a category member's positive values.
void SampleCategorySummaryMetrics(const std::string& member, const std::string& name,
                                  const nlohmann::json& doc, telemetry::Sample& sample);
// Whether the document is from a server that writes no totals in its rate members: every
// member of `rate` is present as an object and none has the kRateTotalKey key. A server
// registers its rate members together, so a document lacking one of them is read as it is.
bool RatesWithoutTotals(const nlohmann::json& doc, const Table& rate);

// Adds the newest rate of each inner key of a rate member whose list changed. With
// `make_total`, a member without the kRateTotalKey key gets it as the sum of its other keys'
// lists (aligned on their newest elements, rounded to 1e-6 so that members summing the same
// counts in another order agree), handled like a key the server sent: the members share its
// previous-rate entry as they share a total the server sends.
void SampleStatRatesMetrics(const std::string& member, const std::string& prefix,
                            const nlohmann::json& doc, telemetry::Sample& sample,
                            ErrorRate& previous, bool first_tick, bool make_total = false);

class DebugVarsSampler {
 public:
  explicit DebugVarsSampler(const DebugVarsTables& tables) : tables_(tables) {}

  struct Outcome {
    telemetry::Sample sample;
    // Set when the watched counter went down: the reason text for the restart. The sample
    // must not be sent then.
    std::optional<std::string> significant_change;
  };

  // Reduces one successfully read document taken at `ts`.
  Outcome Process(const nlohmann::json& doc, uint64_t host, Ts ts);

 private:
  const DebugVarsTables& tables_;
  ErrorRate previous_;
  bool first_tick_ = true;
  double watched_prev_ = 0;
};

}  // namespace nv::vitess
