// Query family statistics: per-event counters kept per query family and along the totals,
// database, user, caller, verb and comment-tag dimensions, turned into one metric sample per
// interval. Also produces the query tags of each event and watches the rate of new comment-tag
// values. One owner task; not thread-safe.
//
// Add() does not allocate for an event whose family, database, user, caller, verb, error code
// and tags are already known: lookups take string views and the cleaned forms of the raw texts
// are cached. The 99th-percentile latencies are worked out once per interval from the
// interval's quantile-sampled durations, so a family costs no quantile summary of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/query_event.h"
#include "analytics/query_tag.h"
#include "analytics/tagrate/high_tag_rate.h"
#include "analytics/tagrate/tagging.h"
#include "analytics/tagrate/tagrate.h"
#include "core/clock.h"
#include "core/ts.h"
#include "stats/quantile.h"
#include "telemetry/sample.h"

namespace nv::analytics {
struct QueryAnalyticsOptions;
}
namespace nv::api {
class Client;
}

namespace nv::analytics::stats {

// The process-wide tagging switch (option disable-tagging).
using tagrate::SetTaggingDisabled;
using tagrate::TaggingDisabled;

struct Options {
  uint64_t host_id = 0;
  // When set, the constructor switches process-wide tagging off (it never switches it on).
  bool disable_tagging = false;
  bool disable_db_metrics = false, disable_user_metrics = false, disable_caller_metrics = false;
  bool digest_metrics = true, dry_run = false;
  int64_t max_sample_slots = 7500;
  double max_avg_digest_rate = 10;
  std::string host_type = "vitess";              // per-host-type error variants
  std::string agent_name = "nv_vitess_metrics";  // "agents.<agent>." names (cleaned once)
};
Options OptionsFrom(const analytics::QueryAnalyticsOptions& o);

// Called with a tag name the high-tag-rate guard wants blocked; empty: tagging is switched off.
using HighTagRateCallback = tagrate::HighTagRateCallback;

// One error code and how often it was seen in the interval.
struct ErrorStat {
  const std::string* code;  // interned by the owning FamilyStatistics
  uint32_t count = 0;
};

// The counters of one family or dimension value for one interval.
struct FamilyStats {
  uint64_t count = 0;        // executions
  int64_t duration_ns = 0;   // summed
  int64_t lock_time_ns = 0;  // summed
  uint64_t warnings = 0;
  uint64_t affected_rows = 0;
  uint64_t examined_rows = 0;
  uint64_t sent_rows = 0;
  uint64_t no_index = 0;
  uint64_t no_good_index = 0;
  uint64_t slow = 0;
  uint64_t total_errors = 0;
  uint64_t request_len = 0;       // never set by this program
  std::vector<ErrorStat> errors;  // first-seen order
  double p99_ns = 0;              // the interval's 0.99 quantile, worked out when the interval ends

  // Zeroes every counter and empties the errors (keeping their capacity).
  void Reset();
};

// The latency histogram's bands: upper bound in seconds and unit text.
struct Band {
  double max;
  const char* unit;
};
inline constexpr std::array<Band, 13> kBands = {{{0.0001, "100us"},
                                                 {0.0005, "500us"},
                                                 {0.001, "1000us"},
                                                 {0.005, "5000us"},
                                                 {0.01, "10000us"},
                                                 {0.02, "20000us"},
                                                 {0.04, "40000us"},
                                                 {0.08, "80000us"},
                                                 {0.16, "160000us"},
                                                 {0.32, "320000us"},
                                                 {0.64, "640000us"},
                                                 {1.0, "1000000us"},
                                                 {std::numeric_limits<double>::infinity(), "inf"}}};
// The band an event of that duration falls in; -1 for durations of 1 us or less.
int BandOf(Duration d);
// The metric name of band i ("host.totals.queries.latency.band_0000000us_0000100us.count").
std::string BandName(size_t i);

class FamilyStatistics {
 public:
  // tags: where query tags go (null: none are produced). client: for the high-tag-rate events
  // (null: none). start: the "last quantile insert" and the tag time before the first interval.
  FamilyStatistics(Options o, QueryTagSink* tags, HighTagRateCallback cb, api::Client* client,
                   Time start);
  ~FamilyStatistics();
  FamilyStatistics(const FamilyStatistics&) = delete;
  FamilyStatistics& operator=(const FamilyStatistics&) = delete;

  // Adds one event; `now` is the current wall time (spacing of the quantile samples).
  void Add(const QueryEvent& e, Time now);
  // One interval time: fills *out (host, Unix seconds of t, points; earlier points are
  // dropped) and returns true, or returns false when nothing is to be sent (no family entries
  // and not dry-run). Resets the interval's counters.
  bool Interval(Time t, telemetry::Sample* out);
  // Drops every entry without executions since the last interval; logs "minute ticker".
  void MinuteCleanup(Time now);

  // Inspection.
  size_t families() const;
  size_t tag_entries() const { return tags_.size(); }
  uint64_t events() const { return events_; }
  uint64_t truncated() const { return truncated_; }
  const tagrate::Detector* detector() const { return detector_.get(); }

 private:
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StatsTable = std::unordered_map<std::string, FamilyStats, SvHash, std::equal_to<>>;

  struct TagKey {
    std::string name, value;
    bool operator==(const TagKey&) const = default;
  };
  using TagView = std::pair<std::string_view, std::string_view>;
  struct TagHash {
    using is_transparent = void;
    size_t operator()(const TagView& t) const;
    size_t operator()(const TagKey& t) const { return (*this)(TagView(t.name, t.value)); }
  };
  struct TagEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
    static TagView View(const TagView& t) { return t; }
    static TagView View(const TagKey& t) { return {t.name, t.value}; }
  };
  struct TagEntry {
    FamilyStats stats;
    uint64_t key = 0;         // tag-rate sketch key of the cleaned pair
    uint64_t last_event = 0;  // serial of the last event that joined it
  };
  using TagTable = std::unordered_map<TagKey, TagEntry, TagHash, TagEq>;

  // Raw text -> its cleaned form and statistics (null when it cleans to nothing).
  struct Resolved {
    std::string tag;  // the text a query tag carries; empty: no tag
    FamilyStats* stats = nullptr;
  };
  using Cache = std::unordered_map<std::string, Resolved, SvHash, std::equal_to<>>;
  struct ResolvedTag {
    const TagKey* key = nullptr;  // null: cleans to nothing
    TagEntry* entry = nullptr;
  };
  using TagCache = std::unordered_map<TagKey, ResolvedTag, TagHash, TagEq>;
  // Raw error text -> its interned cleaned code (null: cleans to nothing).
  using ErrorCache = std::unordered_map<std::string, const std::string*, SvHash, std::equal_to<>>;

  struct PendingTag {
    std::string_view key, value;
  };
  struct QuantileEntry {
    FamilyStats* stats;
    double value;
  };

  const Resolved& ResolveDb(std::string_view raw);
  const Resolved& ResolveUser(std::string_view raw);
  const Resolved& ResolveOrigin(std::string_view raw);
  FamilyStats* ResolveVerb(std::string_view raw);
  const ResolvedTag& ResolveTag(std::string_view name, std::string_view value);
  const std::string* ResolveError(std::string_view raw);
  // The steps of Add: the statistics an event counts in (totals, its family, database, user,
  // origin, verb) with the dimension tags they give; those of its comment tags; and adding the
  // event's values to each.
  void CollectTargets(const QueryEvent& e, int table, uint64_t id, bool tagging);
  void CollectTagTargets(std::span<const Tag> tags, uint64_t id);
  void Accumulate(const QueryEvent& e, Duration d, bool counted, bool marked, bool sampled);
  void InvalidateCaches();
  void DropTagTable();

  void ComputeQuantiles();
  void Emit(std::string_view prefix, FamilyStats& s, bool host_type_errors, telemetry::Sample* out);

  Options o_;
  std::string agent_;  // cleaned agent name
  QueryTagSink* sink_;
  HighTagRateCallback cb_;
  api::Client* client_;
  Time last_quantile_insert_;
  Ts tag_time_;

  std::array<std::unordered_map<uint64_t, FamilyStats>, 5> families_;
  FamilyStats totals_;
  StatsTable dbs_, users_, callers_, verbs_;
  TagTable tags_;
  FamilyStats tagged_totals_;
  std::array<uint64_t, kBands.size()> bands_{};
  std::unique_ptr<tagrate::Detector> detector_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  uint64_t serial_ = 0;  // numbers the events whose comment tags were looked at

  Cache db_cache_, user_cache_, origin_cache_;
  std::unordered_map<std::string, FamilyStats*, SvHash, std::equal_to<>> verb_cache_;
  TagCache tag_cache_;
  ErrorCache error_cache_;
  std::unordered_map<std::string, std::unique_ptr<std::string>, SvHash, std::equal_to<>>
      error_codes_;  // interned codes; emptied only when no statistics holds one

  // Per-event scratch, reused.
  std::vector<FamilyStats*> list_;
  std::vector<PendingTag> pending_;
  // The interval's quantile-sampled durations, by statistics, in insertion order.
  std::vector<QuantileEntry> quantile_log_;
  ::nv::stats::quantile::Stream scratch_stream_;
  std::string name_;  // metric-name scratch
};

}  // namespace nv::analytics::stats
