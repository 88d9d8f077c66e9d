/*
 * Sorts query events into statistics by family, database, user, caller, verb and comment tag, and
 * writes them out as metric points. Add gathers the statistics an event belongs to in list_ and
 * adds the same numbers to each; Interval works out the 99th percentiles, emits and resets;
 * MinuteCleanup erases idle entries. Caches map raw texts to pointers into the tables, so erasing
 * table entries requires dropping the matching caches before the next Add. The methods take no
 * lock, so calls on one object must not overlap.
 */
#include "analytics/stats/family_stats.h"

#include <algorithm>
#include <chrono>

#include "analytics/options/options.h"
#include "analytics/stats/origin.h"
#include "log/log.h"
#include "supervise/robust.h"
#include "telemetry/metric_name.h"

namespace nv::analytics::stats {
namespace {

using telemetry::DigestNumbers;
using telemetry::ScrubMetricNameComponent;

// In nanoseconds, a third of a millisecond: at most about 3000 events a second are sampled.
constexpr Duration kQuantileSpacing{333'333};
// Raw texts remembered per dimension before a cache starts afresh (origins carry client
// ports, so their raw texts are not a small set).
constexpr size_t kMaxCached = 4096;
// The interval's quantile samples kept at most (about 16 MB) should intervals stop coming.
constexpr size_t kMaxQuantileLog = 1 << 20;
constexpr uint32_t kTagTimeThreshold = 60;
// Letter i names families_[i] in the metrics, so this order must match the numbers TableOf
// returns.
constexpr char kLetters[] = "qfepc";

// Add passes the first character of the action; -1 makes it drop the event.
int TableOf(char letter) {
  switch (letter) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return 4;
    default:
      return -1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Ts UnixTs(Time t) {
  return static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Fills the buffer from the last digit backwards and keeps leading zeros, so 255 becomes
// "00000000000000ff".
void AppendHex16(std::string& s, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  for (int i = 15; i >= 0; i--) {
    buf[i] = kDigits[v & 0xf];
    v >>= 4;
  }
  s.append(buf, 16);
}

// Zeros go in front up to nine characters, so "0us" becomes "0000000us"; "inf" stays as it is.
std::string PadUnit(const char* unit) {
  std::string u(unit);
  if (u == "inf") return u;
  constexpr size_t kWidth = 9;
  if (u.size() < kWidth) u.insert(0, kWidth - u.size(), '0');
  return u;
}

}  // namespace

// The agent_name and host_type that metric names are built from are not copied and keep their
// defaults here.
Options OptionsFrom(const analytics::QueryAnalyticsOptions& o) {
  Options r;
  r.host_id = o.host_id;
  r.disable_tagging = o.disable_tagging;
  r.disable_db_metrics = o.disable_db_metrics;
  r.disable_user_metrics = o.disable_user_metrics;
  r.disable_caller_metrics = o.disable_caller_metrics;
  r.digest_metrics = o.digest_metrics;
  r.dry_run = o.dry_run;
  r.max_sample_slots = o.max_sample_slots;
  r.max_avg_digest_rate = o.max_avg_digest_rate;
  return r;
}

// Clearing errors also lets go of the interned code pointers, which Interval relies on before it
// empties error_codes_.
void FamilyStats::Reset() {
  count = 0;
  duration_ns = 0;
  lock_time_ns = 0;
  warnings = 0;
  affected_rows = 0;
  examined_rows = 0;
  sent_rows = 0;
  no_index = 0;
  no_good_index = 0;
  slow = 0;
  total_errors = 0;
  request_len = 0;
  errors.clear();
  p99_ns = 0;
}

// Upper bounds are inclusive and the first band that fits wins, so kBands must be in ascending
// order. A duration of 1000 ns or less belongs to no band and gives -1; one above the last bound
// falls into the last band.
int BandOf(Duration d) {
  const double seconds = static_cast<double>(d.count()) / 1e9;
  if (!(seconds > 0.000001)) return -1;
  for (size_t i = 0; i < kBands.size(); i++) {
    if (kBands[i].max >= seconds) return static_cast<int>(i);
  }
  return static_cast<int>(kBands.size()) - 1;
}

// A band's lower bound is the upper bound of the band before it; the first starts at "0us".
std::string BandName(size_t i) {
  const std::string lower = i == 0 ? PadUnit("0us") : PadUnit(kBands[i - 1].unit);
  return "host.totals.queries.latency.band_" + lower + "_" + PadUnit(kBands[i].unit) + ".count";
}

size_t FamilyStatistics::TagHash::operator()(const TagView& t) const {
  const size_t a = std::hash<std::string_view>{}(t.first);
  const size_t b = std::hash<std::string_view>{}(t.second);
  // The mix depends on order: a plain xor would give (a, b) and (b, a) the same hash, and 0
  // whenever name and value are equal.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// agent_ is built from o_, because o has been moved from by then; o_ must therefore be declared
// before agent_ in the class.
FamilyStatistics::FamilyStatistics(Options o, QueryTagSink* tags, HighTagRateCallback cb,
                                   api::Client* client, Time start)
    : o_(std::move(o)),
      agent_(ScrubMetricNameComponent(o_.agent_name)),
      sink_(tags),
      cb_(std::move(cb)),
      client_(client),
      last_quantile_insert_(start),
      tag_time_(UnixTs(start)),
      scratch_stream_(::nv::stats::quantile::NewTargeted({0.99})) {
  if (o_.disable_tagging) SetTaggingDisabled(true);
  // With tagging off no detector is made here; Interval makes one if it later finds tagged
  // statements with tagging on.
  if (!TaggingDisabled()) {
    detector_ = std::make_unique<tagrate::Detector>(o_.max_sample_slots, kTagTimeThreshold,
                                                    o_.max_avg_digest_rate, start);
  }
  list_.reserve(16);
  pending_.reserve(16);
  quantile_log_.reserve(4096);
}

FamilyStatistics::~FamilyStatistics() = default;

size_t FamilyStatistics::families() const {
  size_t n = 0;
  for (const auto& t : families_) n += t.size();
  return n;
}

// The statistics pointer is always set, as empty and unknown names share the "unknown_database"
// entry, but those get no tag. With digest_metrics the entry is keyed by the digested name while
// the tag keeps the full one, so several databases may share statistics and still be told apart by
// tag.
const FamilyStatistics::Resolved& FamilyStatistics::ResolveDb(std::string_view raw) {
  if (auto it = db_cache_.find(raw); it != db_cache_.end()) return it->second;
  // Clearing loses no counts, since the statistics live in dbs_. It happens before the new entry
  // goes in, so the returned reference holds until the cache is next cleared.
  if (db_cache_.size() >= kMaxCached) db_cache_.clear();
  static const std::string kUnknown = "unknown_database";
  std::string name = raw.empty() ? std::string() : ScrubMetricNameComponent(TrimSpace(raw));
  Resolved r;
  std::string key;
  if (name.empty() || name == kUnknown) {
    key = kUnknown;
  } else {
    key = o_.digest_metrics ? DigestNumbers(name) : name;
    r.tag = std::move(name);
  }
  r.stats = &dbs_[key];
  return db_cache_.emplace(std::string(raw), std::move(r)).first->second;
}

// A name that cleans to nothing is cached with a null pointer, which saves cleaning it again and
// tells CollectTargets to skip it. "unknown_user" has statistics but no tag.
const FamilyStatistics::Resolved& FamilyStatistics::ResolveUser(std::string_view raw) {
  if (auto it = user_cache_.find(raw); it != user_cache_.end()) return it->second;
  if (user_cache_.size() >= kMaxCached) user_cache_.clear();
  std::string name = ScrubMetricNameComponent(TrimSpace(raw));
  Resolved r;
  if (!name.empty()) {
    r.stats = &users_[name];
    if (name != "unknown_user") r.tag = std::move(name);
  }
  return user_cache_.emplace(std::string(raw), std::move(r)).first->second;
}

// Statistics and tag are set together here, which is why CollectTargets tests only the pointer
// before it queues the origin tag.
const FamilyStatistics::Resolved& FamilyStatistics::ResolveOrigin(std::string_view raw) {
  if (auto it = origin_cache_.find(raw); it != origin_cache_.end()) return it->second;
  if (origin_cache_.size() >= kMaxCached) origin_cache_.clear();
  std::string name = ScrubOriginTag(raw);
  Resolved r;
  if (!name.empty()) {
    r.stats = &callers_[name];
    r.tag = std::move(name);
  }
  return origin_cache_.emplace(std::string(raw), std::move(r)).first->second;
}

FamilyStats* FamilyStatistics::ResolveVerb(std::string_view raw) {
  // A verb that already equals a cleaned name is found in the table itself, so the cache serves
  // the other spellings and those that clean to nothing.
  if (auto it = verbs_.find(raw); it != verbs_.end()) return &it->second;
  if (auto it = verb_cache_.find(raw); it != verb_cache_.end()) return it->second;
  if (verb_cache_.size() >= kMaxCached) verb_cache_.clear();
  std::string name = ScrubMetricNameComponent(raw);
  FamilyStats* s = name.empty() ? nullptr : &verbs_[name];
  verb_cache_.emplace(std::string(raw), s);
  return s;
}

// Different raw spellings may lead to one entry in tags_. If either half cleans to nothing, the
// key stays null, and that result is cached too.
const FamilyStatistics::ResolvedTag& FamilyStatistics::ResolveTag(std::string_view name,
                                                                  std::string_view value) {
  if (auto it = tag_cache_.find(TagView(name, value)); it != tag_cache_.end()) return it->second;
  if (tag_cache_.size() >= kMaxCached) tag_cache_.clear();
  std::string clean_name = ScrubMetricNameComponent(name);
  std::string clean_value = ScrubMetricNameComponent(value);
  ResolvedTag r;
  if (!clean_name.empty() && !clean_value.empty()) {
    auto t = tags_.find(TagView(clean_name, clean_value));
    if (t == tags_.end()) {
      // Computed before the emplace below, which moves both strings away.
      const uint64_t key = tagrate::TagKey(clean_name, clean_value, &name_);
      t = tags_.emplace(TagKey{std::move(clean_name), std::move(clean_value)}, TagEntry{}).first;
      t->second.key = key;
    }
    r.key = &t->first;
    r.entry = &t->second;
  }
  return tag_cache_.emplace(TagKey{std::string(name), std::string(value)}, r).first->second;
}

// Gives each cleaned code one address for as long as error_codes_ holds it, so Accumulate can
// compare pointers instead of texts. The string sits behind a unique_ptr, and its address survives
// changes in the map.
const std::string* FamilyStatistics::ResolveError(std::string_view raw) {
  if (auto it = error_cache_.find(raw); it != error_cache_.end()) return it->second;
  if (error_cache_.size() >= kMaxCached) error_cache_.clear();
  std::string code = ScrubMetricNameComponent(raw);
  const std::string* interned = nullptr;
  if (!code.empty()) {
    auto it = error_codes_.find(code);
    if (it == error_codes_.end()) {
      auto p = std::make_unique<std::string>(code);
      it = error_codes_.emplace(std::move(code), std::move(p)).first;
    }
    interned = it->second.get();
  }
  return error_cache_.emplace(std::string(raw), interned).first->second;
}

// error_cache_ is left alone: it points into error_codes_, which MinuteCleanup does not sweep.
void FamilyStatistics::InvalidateCaches() {
  db_cache_.clear();
  user_cache_.clear();
  origin_cache_.clear();
  verb_cache_.clear();
  tag_cache_.clear();
}

// Discards the tag statistics gathered so far. quantile_log_ may hold pointers into tags_, so it
// must be empty by now; Interval sees to that by calling ComputeQuantiles first. Swapping with a
// new table also gives back the memory that clear() could keep.
void FamilyStatistics::DropTagTable() {
  tag_cache_.clear();
  if (!tags_.empty()) TagTable().swap(tags_);
  tagged_totals_.Reset();
}

void FamilyStatistics::Add(const QueryEvent& e, Time now) {
  if (e.IsBlacklisted()) return;
  const std::string_view action = e.Action();
  if (action.empty()) return;
  const int table = TableOf(action[0]);
  if (table < 0) return;
  const Duration d = e.GetDuration();
  // A statement that is not counted still adds its rows, warnings and errors below; it is left out
  // of executions, times, latency bands and quantiles.
  const bool counted = (d > Duration::zero() && !e.IsCursorOp()) || action[0] == 'c';
  const uint64_t id = e.QueryID();
  const bool tagging = !TaggingDisabled();

  CollectTargets(e, table, id, tagging);
  const std::span<const Tag> tags = e.Tags();
  // A statement tagged nvopts=sampleexplain still adds executions, time and rows, but its tags,
  // warnings, flags and errors are left out.
  bool marked = false;
  for (const Tag& t : tags) {
    if (t.Name == "nvopts" && t.Value == "sampleexplain") {
      marked = true;
      break;
    }
  }
  // Runs without comment tags too when database, user or origin tags are pending, because the sink
  // receives those from there as well.
  if (!marked && tagging && (!tags.empty() || !pending_.empty())) CollectTagTargets(tags, id);

  bool sampled = false;
  if (counted && now - last_quantile_insert_ >= kQuantileSpacing) {
    // One sampled event logs an entry for each target in list_, so the whole list must fit. The
    // time moves on even when the log is full.
    sampled = quantile_log_.size() + list_.size() <= kMaxQuantileLog;
    last_quantile_insert_ = now;
  }
  if (counted) {
    if (const int band = BandOf(d); band >= 0) bands_[static_cast<size_t>(band)]++;
  }
  Accumulate(e, d, counted, marked, sampled);

  events_++;
  if (e.DigestIsTruncated()) truncated_++;
}

// Starts both lists afresh, so it has to run before CollectTagTargets, which appends to them.
// Looking up the family creates it, so even an uncounted statement makes families() nonzero.
void FamilyStatistics::CollectTargets(const QueryEvent& e, int table, uint64_t id, bool tagging) {
  list_.clear();
  pending_.clear();
  list_.push_back(&totals_);
  list_.push_back(&families_[table][id]);
  if (!o_.disable_db_metrics) {
    const Resolved& r = ResolveDb(e.Database());
    if (tagging && !r.tag.empty()) pending_.push_back({"db", r.tag});
    list_.push_back(r.stats);
  }
  if (!o_.disable_user_metrics && !e.User().empty()) {
    const Resolved& r = ResolveUser(e.User());
    if (r.stats) {
      if (tagging && !r.tag.empty()) pending_.push_back({"user", r.tag});
      list_.push_back(r.stats);
    }
  }
  if (!o_.disable_caller_metrics && !e.Origin().empty()) {
    const Resolved& r = ResolveOrigin(e.Origin());
    if (r.stats) {
      if (tagging) pending_.push_back({"origin", r.tag});
      list_.push_back(r.stats);
    }
  }
  if (const std::string_view verb = e.Verb(); !verb.empty()) {
    if (FamilyStats* s = ResolveVerb(verb)) list_.push_back(s);
  }
}

void FamilyStatistics::CollectTagTargets(std::span<const Tag> tags, uint64_t id) {
  const size_t first_tag = list_.size();
  // Each call takes a new number, and an entry already carrying it was seen in this statement; no
  // set of seen tags has to be built or cleared.
  const uint64_t serial = ++serial_;
  for (const Tag& t : tags) {
    const ResolvedTag& rt = ResolveTag(t.Name, t.Value);
    if (!rt.key) continue;
    // The same tag twice in one statement counts once.
    if (rt.entry->last_event == serial) continue;
    rt.entry->last_event = serial;
    FamilyStats* s = &rt.entry->stats;
    list_.push_back(s);
    if (detector_) detector_->AddKey(rt.entry->key, tag_time_);
    // Taken from the key in tags_ and not from the cache, which resolving a later tag in this loop
    // may clear.
    pending_.push_back({rt.key->name, rt.key->value});
  }
  // Added once however many tags the statement has, so the tagged totals count statements, not
  // tags.
  if (list_.size() > first_tag) list_.push_back(&tagged_totals_);
  if (sink_) {
    for (const PendingTag& p : pending_) sink_->Offer(id, p.key, p.value);
  }
}

void FamilyStatistics::Accumulate(const QueryEvent& e, Duration d, bool counted, bool marked,
                                  bool sampled) {
  const std::string* code = nullptr;
  if (!marked) {
    if (const std::string_view err = e.Error(); !err.empty()) code = ResolveError(err);
  }
  const int64_t dns = d.count();
  const int64_t lock_ns = e.LockTime().count();
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  const uint64_t warnings = e.Warnings();
  const bool slow = e.SlowQueryFlag(), bad_index = e.BadIndexFlag(), no_index = e.NoIndexFlag();
  // The same numbers go to every target, so adding up different dimensions would count a statement
  // several times.
  for (FamilyStats* s : list_) {
    if (counted) {
      s->count++;
      s->duration_ns += dns;
      s->lock_time_ns += lock_ns;
    }
    s->affected_rows += affected;
    s->examined_rows += examined;
    s->sent_rows += sent;
    if (!marked) {
      s->warnings += warnings;
      s->slow += slow;
      s->no_good_index += bad_index;
      s->no_index += no_index;
      if (code) {
        s->total_errors++;
        // Codes are interned, so equal pointers mean equal codes.
        auto it = std::find_if(s->errors.begin(), s->errors.end(),
                               [&](const ErrorStat& x) { return x.code == code; });
        if (it != s->errors.end()) {
          it->count++;
        } else {
          s->errors.push_back({code, 1});
        }
      }
    }
    if (sampled) quantile_log_.push_back({s, static_cast<double>(dns)});
  }
}

// Sorting the log by statistics lets a single scratch stream serve them all in turn. Statistics
// without a sample keep p99_ns at 0, and Emit then writes no percentile.
void FamilyStatistics::ComputeQuantiles() {
  if (quantile_log_.empty()) return;
  std::stable_sort(quantile_log_.begin(), quantile_log_.end(),
                   [](const QuantileEntry& a, const QuantileEntry& b) {
                     // std::less gives a total order even for pointers into different tables,
                     // where a plain < promises none.
                     return std::less<const FamilyStats*>{}(a.stats, b.stats);
                   });
  for (size_t i = 0; i < quantile_log_.size();) {
    FamilyStats* s = quantile_log_[i].stats;
    scratch_stream_.Reset();
    for (; i < quantile_log_.size() && quantile_log_[i].stats == s; i++) {
      scratch_stream_.Insert(quantile_log_[i].value);
    }
    s->p99_ns = scratch_stream_.Query(0.99);
  }
  scratch_stream_.Reset();
  quantile_log_.clear();
}

// Writes the nonzero values and resets the statistics, so each call reports what came in since the
// last one. Names are built in name_, so prefix must not be a view of it.
void FamilyStatistics::Emit(std::string_view prefix, FamilyStats& s, bool host_type_errors,
                            telemetry::Sample* out) {
  auto add = [&](std::string_view a, std::string_view b, std::string_view c, double v) {
    name_.assign(prefix);
    name_.append(a);
    name_.append(b);
    name_.append(c);
    out->Add(name_, v, telemetry::kTypeCount);
  };
  auto d = [](auto v) { return static_cast<double>(v); };
  if (s.count != 0) {
    add(".tput", "", "", d(s.count));
    // Whole microseconds, rounded down: 1999 ns gives 1, and a lock time under 1000 ns still
    // writes a point of 0.
    if (s.lock_time_ns != 0) add(".lock_time_us", "", "", d(s.lock_time_ns / 1000));
    add(".time_us", "", "", d(s.duration_ns / 1000));
    if (s.p99_ns != 0) add(".p99_latency_us", "", "", s.p99_ns / 1000);
  }
  if (s.warnings != 0) add(".warnings.tput", "", "", d(s.warnings));
  if (s.affected_rows != 0) add(".affected_rows.tput", "", "", d(s.affected_rows));
  if (s.examined_rows != 0) add(".rows_examined.tput", "", "", d(s.examined_rows));
  if (s.sent_rows != 0) add(".rows_sent.tput", "", "", d(s.sent_rows));
  if (s.no_index != 0) add(".no_index.tput", "", "", d(s.no_index));
  if (s.no_good_index != 0) add(".no_good_index.tput", "", "", d(s.no_good_index));
  if (s.slow != 0) add(".slow.tput", "", "", d(s.slow));
  if (s.total_errors != 0) {
    add(".errors.tput", "", "", d(s.total_errors));
    if (host_type_errors) add(".errors.", o_.host_type, ".tput", d(s.total_errors));
  }
  for (const ErrorStat& err : s.errors) {
    add(".errors.", *err.code, ".tput", d(err.count));
    if (host_type_errors) {
      name_.assign(prefix);
      name_.append(".errors.");
      name_.append(o_.host_type);
      name_.push_back('.');
      name_.append(*err.code);
      name_.append(".tput");
      out->Add(name_, d(err.count), telemetry::kTypeCount);
    }
  }
  s.Reset();
}

// Returns false and leaves out untouched when there are no families and dry_run is off. Families
// with nothing new stay until MinuteCleanup, so a quiet interval can still return true.
bool FamilyStatistics::Interval(Time t, telemetry::Sample* out) {
  // Add hands this time to the tag detector, so the tags seen between two intervals all carry the
  // same second.
  tag_time_ = UnixTs(t);
  // Runs before the early return and before any table is emitted or dropped: Emit needs p99_ns,
  // and the log holds pointers into those tables.
  ComputeQuantiles();
  if (families() == 0 && !o_.dry_run) return false;

  out->host = o_.host_id;
  out->timestamp = tag_time_;
  out->points.clear();

  std::string prefix;
  for (size_t i = 0; i < families_.size(); i++) {
    for (auto& [id, s] : families_[i]) {
      prefix.assign("host.queries.");
      prefix.push_back(kLetters[i]);
      prefix.push_back('.');
      AppendHex16(prefix, id);
      Emit(prefix, s, true, out);
    }
  }
  if (totals_.count != 0) {
    Emit("host.totals.queries", totals_, true, out);
  } else {
    totals_.Reset();  // rows of statements without executions stay in their interval
  }
  const std::pair<const char*, StatsTable*> dims[] = {{"host.dbs.", &dbs_},
                                                      {"host.users.", &users_},
                                                      {"host.verbs.", &verbs_},
                                                      {"host.callers.", &callers_}};
  for (const auto& [head, table] : dims) {
    for (auto& [key, s] : *table) {
      prefix.assign(head);
      prefix.append(key);
      Emit(prefix, s, false, out);
    }
  }

  // Comment-tag statistics.
  bool tags_emitted = false;
  if (tagged_totals_.count != 0 && !TaggingDisabled()) {
    if (!detector_) {
      detector_ = std::make_unique<tagrate::Detector>(o_.max_sample_slots, kTagTimeThreshold,
                                                      o_.max_avg_digest_rate, t);
    }
    const std::string head = "agents." + agent_ + ".tags.";
    const ratedetector::Detector& rate = detector_->rate();
    out->Add(head + "avg_tput", rate.previous_avg_rate(), telemetry::kTypeGauge);
    out->Add(head + "per_tag_totals", static_cast<double>(tagged_totals_.count),
             telemetry::kTypeGauge);
    const bool high = rate.HighRate();
    const bool primed = rate.Primed(t);
    if (high) out->Add(head + "high_rate", 1, telemetry::kTypeGauge);
    if (primed) out->Add(head + "primed", 1, telemetry::kTypeGauge);
    bool acted = false;
    if (high) {
      // Views of the keys in tags_, valid because the table is not dropped until after the
      // handling. A name with several values appears once for each.
      std::vector<std::string_view> names;
      names.reserve(tags_.size());
      for (const auto& [key, entry] : tags_) names.push_back(key.name);
      tagrate::HighTagRateContext ctx;
      ctx.host_id = o_.host_id;
      ctx.max_avg_digest_rate = o_.max_avg_digest_rate;
      ctx.agent_name = agent_;
      ctx.now = t;
      acted = tagrate::HandleHighTagRate(names, cb_, client_, ctx);
      if (acted) {
        detector_ = std::make_unique<tagrate::Detector>(o_.max_sample_slots, kTagTimeThreshold,
                                                        o_.max_avg_digest_rate, t);
      }
    }
    // Count below max-avg-digest-rate truncated to an integer.
    const bool below = static_cast<double>(tagged_totals_.count) + 1 <= o_.max_avg_digest_rate;
    // Tagging is read again, so a change made during the handling above already holds for this
    // interval.
    if (!acted && (primed || below) && !TaggingDisabled()) {
      tags_emitted = true;
      for (auto& [key, entry] : tags_) {
        prefix.assign("host.queries.tagged.");
        prefix.append(key.name);
        prefix.push_back('.');
        prefix.append(key.value);
        Emit(prefix, entry.stats, false, out);
      }
      Emit("host.totals.queries.tagged", tagged_totals_, false, out);
    }
  }
  // Tag statistics that were not written are thrown away, so they cannot run into the next
  // interval's numbers.
  if (!tags_emitted) DropTagTable();

  for (size_t i = 0; i < kBands.size(); i++) {
    out->Add(BandName(i), static_cast<double>(bands_[i]), telemetry::kTypeCount);
    bands_[i] = 0;
  }
  // Every statistics was reset above, so no error list holds an interned code now.
  if (error_codes_.size() >= kMaxCached) {
    // The cache holds pointers into error_codes_, so the two are emptied together.
    error_cache_.clear();
    error_codes_.clear();
  }
  // Unlike the bands, events_ and truncated_ are not reset, so these two points are running
  // totals.
  out->Add("agents." + agent_ + ".queries.tput", static_cast<double>(events_),
           telemetry::kTypeTotal);
  out->Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
           telemetry::kTypeTotal);
  return true;
}

// Emit zeroes count, so an entry still at zero has had no execution since it was last written.
// Running totals such as events_ are unaffected.
void FamilyStatistics::MinuteCleanup(Time now) {
  log::Debugln("minute ticker", supervise::FormatTime(now));
  auto sweep = [](auto& table) {
    std::erase_if(table, [](const auto& kv) {
      // The values of tags_ wrap their statistics in a stats member, while the other tables hold
      // them directly.
      if constexpr (requires { kv.second.stats; }) {
        return kv.second.stats.count == 0;
      } else {
        return kv.second.count == 0;
      }
    });
  };
  // An entry named in quantile_log_ is not erased here: only counted statements are sampled, so
  // its count is above zero until Interval has emptied the log.
  for (auto& t : families_) sweep(t);
  sweep(verbs_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
  sweep(tags_);
  InvalidateCaches();
}

}  // namespace nv::analytics::stats
