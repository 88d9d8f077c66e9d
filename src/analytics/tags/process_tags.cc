/*
 * Carries query tags from the statistics to the API. BatchingTagSink runs on the producer's side,
 * removes repeats within a batch and offers full batches to a queue. ProcessTags receives them in
 * a single loop, filters them through the sketch, gathers new ones in Pending and, on a tick that
 * finds the flush due, turns them into records for the reporter and a background send. The loop
 * alone touches the pending tags and counters, so they need no lock; a one-token channel links it
 * to the send.
 */
#include "analytics/tags/process_tags.h"

#include <random>

#include "core/select.h"
#include "core/task.h"
#include "core/ts.h"
#include "digest/settings.h"
#include "log/log.h"
#include "stats/sketch/setbyte.h"
#include "telemetry/metric_name.h"

namespace nv::analytics::tags {

Options OptionsFrom(const config::QueryAnalyticsOptions& o) {
  Options out;
  out.host_id = o.host_id;
  out.dry_run = o.dry_run;
  out.max_tag_slots = o.max_tag_slots;
  return out;
}

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for %d queries", queries.size());
}

void SendTags(const std::vector<api::Query>& queries, api::Client& client) {
  api::ApiResult r = client.Queries.BulkCreate(queries);
  // The status comes first: a reply such as 503 is logged by its HTTP status, and the error text
  // is used when there is no reply or the reply was a 200.
  if (r.response && r.response->status_code != 200) {
    log::Warnln("can't update tags: HTTP", r.response->status);
  } else if (!r.error.ok()) {
    log::Warnln("can't update tags:", r.error);
  }
}

namespace {

// The pending tags of one interval, per family in arrival order.
struct Pending {
  std::map<uint64_t, std::vector<QueryTag>> by_family;
  size_t count = 0;
};

// Family 0 gets no record, though its tags are part of Pending::count. Records come out in
// ascending id order because the map is sorted, and values keep their arrival order under each
// key.
std::vector<api::Query> Records(const Pending& pending) {
  std::vector<api::Query> out;
  for (const auto& [id, tags] : pending.by_family) {
    if (id == 0) continue;
    api::Query q;
    q.id = id;
    for (const QueryTag& t : tags) q.tags[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

void ProcessTags(QueryTagQueue& tags, Chan<Time>& ticks, api::Client* client,
                 ResultReporter& reporter, const std::string& agent_name,
                 Chan<telemetry::Sample>* samples, const Options& o, Clock& clock,
                 std::function<double()> uniform) {
  if (!uniform) {
    // std::function needs a copyable callable, and a shared generator makes copies of it continue
    // one random sequence.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    uniform = [rng] { return std::uniform_real_distribution<double>(0, 1)(*rng); };
  }
  const std::string prefix =
      "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".querytag.";
  auto sketch = stats::sketch::setbyte::NewSketch(static_cast<uint64_t>(o.max_tag_slots));
  Pending pending;
  size_t limit = kInitialBatchLimit;
  Time next_flush = clock.Now() + std::chrono::seconds(60);
  // Holds one token while no send is in flight.
  auto token = MakeChan<int>(1);
  token->Offer(0);
  uint64_t definitely = 0, perhaps = 0, never = 0, discarded = 0;
  telemetry::Sample sample;
  std::string key;  // scratch for the sketch key

  auto add = [&](QueryTag&& tag) {
    if (!digest::TagAllowed(tag.Key)) return;
    // Checked before the sketch is updated, so a discarded tag leaves no trace there and can still
    // be taken as new when it is offered again later.
    if (pending.count >= limit) {
      ++discarded;
      return;
    }
    key.clear();
    key += std::to_string(tag.Query);
    key += ':';
    key += tag.Key;
    key += ':';
    key += tag.Value;
    switch (sketch.Update(key)) {
      case stats::sketch::Outcome::kDefinitelySeen:
        ++definitely;
        return;
      // An uncertain answer lets the tag through: sending a tag twice is preferred to losing a new
      // one.
      case stats::sketch::Outcome::kPerhapsSeen:
        ++perhaps;
        break;
      default:
        ++never;
        break;
    }
    pending.by_family[tag.Query].push_back(std::move(tag));
    ++pending.count;
  };

  auto tick = [&](Time now) {
    if (now >= next_flush && pending.count > 0) {
      // What matters is whether a token was there, not its value 0. If none is, next_flush and the
      // pending tags stay as they are, so each following tick tries again.
      if (token->TryRecv().value) {
        // The jitter spreads flushes between 54 and 66 s: a draw of 0 gives 60 x 0.9 = 54, and 0.5
        // gives 60.
        next_flush = now + std::chrono::duration_cast<Duration>(
                               std::chrono::duration<double>(60.0 * (0.9 + uniform() / 5)));
        // 60 flushes raise the limit from 300 by 45 each to exactly 3000.
        if (limit < kMaxBatchLimit) limit += kBatchLimitStep;
        std::vector<api::Query> records = Records(pending);
        reporter.Report(records);
        sample.Add(prefix + "new.tput", static_cast<double>(pending.count), telemetry::kTypeGauge);
        if (client && !o.dry_run && !records.empty()) {
          // The task owns the records and a share of the token channel, so both survive the return
          // of ProcessTags. The client is a bare pointer and must outlive the send.
          Go("sendTags", [records = std::move(records), client, token] {
            SendTags(records, *client);
            token->Offer(0);
          });
        } else {
          // Nothing was started that would give the token back, so it is returned here; otherwise
          // no later flush could begin.
          token->Offer(0);
        }
        pending = Pending{};
      } else {
        sample.Add(prefix + "send_wait.tput", 1, telemetry::kTypeGauge);
      }
    }
    if (!samples) return;
    auto point = [&](const char* name, uint64_t& n) {
      if (n) sample.Add(prefix + name, static_cast<double>(n), telemetry::kTypeGauge);
      n = 0;
    };
    point("sketch.definitely_seen.tput", definitely);
    point("sketch.perhaps_seen.tput", perhaps);
    point("sketch.never_seen.tput", never);
    point("discarded.tput", discarded);
    if (sample.GetNumMetrics() > 0) {
      sample.host = o.host_id;
      sample.timestamp = static_cast<Ts>(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      // While this waits for room no tags are received, so the tag queue can fill up and sinks
      // then drop batches.
      samples->Send(std::move(sample));
      sample = telemetry::Sample{};
    }
  };

  // Closing either channel ends the loop without a last flush.
  for (;;) {
    std::optional<QueryTagBatch> batch;
    std::optional<Time> t;
    switch (Select(OnRecv(tags, batch), OnRecv(ticks, t))) {
      case 0:
        if (!batch) return;
        for (QueryTag& tag : *batch) add(std::move(tag));
        break;
      case 1:
        if (!t) return;
        tick(*t);
        break;
    }
  }
}

// Offer masks the hash with the slot count minus one, so kQueryTagBatchMax has to be a power of
// two. Twice as many slots as tags keeps the table at most half full, and probing always meets an
// empty slot.
BatchingTagSink::BatchingTagSink(std::shared_ptr<QueryTagQueue> queue)
    : queue_(std::move(queue)), slots_(2 * kQueryTagBatchMax) {
  batch_.reserve(kQueryTagBatchMax);
}

uint64_t BatchingTagSink::Hash(uint64_t query, std::string_view key, std::string_view value) {
  // FNV-1a over the three parts, with separators so that ("ab","c") and ("a","bc") differ.
  uint64_t h = 1469598103934665603ull ^ query;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  mix(key);
  mix(value);
  return h;
}

void BatchingTagSink::Offer(uint64_t query, std::string_view key, std::string_view value) {
  const uint64_t h = Hash(query, key, value);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  // Equal hashes are confirmed by comparing all three parts, so a collision cannot swallow a new
  // tag. Otherwise the probe stops at the empty slot that the new tag then takes.
  for (; slots_[i].second != 0; i = (i + 1) & mask) {
    if (slots_[i].first != h) continue;
    const QueryTag& t = batch_[slots_[i].second - 1];
    if (t.Query == query && t.Key == key && t.Value == value) return;  // already in the batch
  }
  batch_.push_back(QueryTag{query, std::string(key), std::string(value)});
  slots_[i] = {h, static_cast<uint32_t>(batch_.size())};
  if (batch_.size() >= kQueryTagBatchMax) Flush();
}

void BatchingTagSink::Flush() {
  if (batch_.empty()) return;
  QueryTagBatch out;
  out.reserve(kQueryTagBatchMax);
  out.swap(batch_);
  if (!queue_->Offer(std::move(out))) ++dropped_;
  // The slots hold positions in the batch just given away, so they must be emptied with it,
  // whether or not the queue accepted it.
  std::fill(slots_.begin(), slots_.end(), std::pair<uint64_t, uint32_t>{0, 0});
}

}  // namespace nv::analytics::tags
