/*
 * Carries query tags from the statistics to the backend in two stages. The sink removes repeats
 * within one batch and hands batches to a queue; the processor filters by key, asks its sketch
 * whether a tag is new, groups accepted tags by query id and turns them into one record list per
 * flush. A token channel links flushing and sending: Tick takes the token before Flush, and it
 * comes back when the send ends or at once when nothing is sent. ProcessTags drives one Processor
 * from a single loop, so its maps and counters need no lock.
 */
#include "analytics/tags/tags.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <utility>

#include "core/select.h"
#include "core/task.h"
#include "log/log.h"
#include "telemetry/metric_name.h"

namespace nv::analytics::tags {

namespace {

uint64_t HashTag(uint64_t query, std::string_view key, std::string_view value) {
  uint64_t h = 1469598103934665603ull ^ query;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // separator: ("ab","c") differs from ("a","bc")
  };
  mix(key);
  mix(value);
  // Folds high bits into the low ones before the caller reduces the hash modulo the slot count.
  return h ^ (h >> 29);
}

}  // namespace

BatchingTagSink::BatchingTagSink(std::shared_ptr<QueryTagQueue> q) : q_(std::move(q)) {
  batch_.reserve(kQueryTagBatchMax);
}

void BatchingTagSink::Offer(uint64_t query, std::string_view key, std::string_view value) {
  size_t i = HashTag(query, key, value) % kSlots;
  // Linear probing ends at an empty slot because the table has twice as many slots as a batch has
  // tags, and Offer flushes a batch as soon as it fills.
  for (; slots_[i] != 0; i = (i + 1) % kSlots) {
    const QueryTag& t = batch_[slots_[i] - 1];
    if (t.Query == query && t.Key == key && t.Value == value) return;
  }
  batch_.push_back(QueryTag{query, std::string(key), std::string(value)});
  // Taken after the push, the size is the tag's index plus one: the first tag stores 1 and is read
  // back as batch_[0].
  slots_[i] = static_cast<uint16_t>(batch_.size());
  if (batch_.size() >= kQueryTagBatchMax) Flush();
}

void BatchingTagSink::Flush() {
  if (batch_.empty()) return;
  if (!q_->Offer(std::move(batch_))) dropped_++;
  batch_ = QueryTagBatch();
  batch_.reserve(kQueryTagBatchMax);
  // The slots index the batch just handed over, so they must be emptied together with it.
  slots_.fill(0);
}

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for %d queries", queries.size());
}

void SendTags(const std::vector<api::Query>& queries, api::Client* client) {
  api::ApiResult r = client->MakeRequest("PUT", "/queries", {}, &queries);
  if (!r.error.ok()) {
    log::Warnln("can't update tags:", r.error.message());
    return;
  }
  if (r.response && r.response->status_code != 200) {
    log::Warnln("can't update tags: HTTP", r.response->status_code);
  }
}

Processor::Processor(api::Client* client, ResultReporter& reporter, const std::string& agent_name,
                     const Options& o, Time now)
    : client_(client),
      reporter_(reporter),
      o_(o),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".querytag."),
      sketch_(o.max_tag_slots),
      next_flush_(now + kFlushPeriod),
      token_(MakeChan<Unit>(1)),
      uniform_(o.uniform) {
  // The token starts out available; without it the first due Tick would find no token and
  // AwaitSend would block.
  token_->Send(Unit{});
  if (!uniform_) {
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    uniform_ = [rng] { return std::uniform_real_distribution<double>(0, 1)(*rng); };
  }
}

Processor::~Processor() { AwaitSend(); }

void Processor::AwaitSend() {
  // Recv blocks while a send task holds the token. Putting it back leaves later flushes possible.
  if (token_->Recv()) token_->Send(Unit{});
}

bool Processor::Allowed(std::string_view key) const {
  auto has = [key](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  if (!o_.allowlist.empty()) return has(o_.allowlist);
  return !has(o_.denylist);
}

void Processor::Add(const QueryTag& tag) {
  if (!Allowed(tag.Key)) return;
  // Checked before the sketch is updated, so a discarded tag is not remembered and can still be
  // accepted when it is offered after the next flush.
  if (pending_count_ >= batch_limit_) {
    discarded_++;
    return;
  }
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, tag.Query).ptr;
  // Query 7 with key "db" and value "a" becomes "7:db:a". The buffer's 24 characters hold the
  // longest 64-bit number, 20 digits.
  key_.assign(digits, end);
  key_ += ':';
  key_ += tag.Key;
  key_ += ':';
  key_ += tag.Value;
  switch (sketch_.Update(key_)) {
    case stats::sketch::kDefinitelySeen:
      definitely_++;
      return;
    // An uncertain answer counts as new: a tag may be sent twice, but is not dropped on a guess.
    case stats::sketch::kPerhapsSeen:
      perhaps_++;
      break;
    default:
      never_++;
      break;
  }
  auto [it, added] = family_index_.try_emplace(tag.Query, families_.size());
  if (added) families_.push_back(Family{tag.Query, {}});
  families_[it->second].tags.push_back(tag);
  pending_count_++;
}

void Processor::Flush(Time now) {
  // A uniform value of 0 gives 54 seconds, 0.5 gives 60, and values near 1 approach 66.
  auto jitter = std::chrono::duration<double>(60.0 * (0.9 + uniform_() / 5));
  next_flush_ = now + std::chrono::duration_cast<Duration>(jitter);
  if (batch_limit_ < kMaxBatchLimit) batch_limit_ += kBatchLimitStep;
  std::vector<api::Query> records;
  for (Family& f : families_) {
    // Tags with query 0 passed through the sketch and count as pending, but get no record.
    if (f.id == 0) continue;
    api::Query q;
    q.id = f.id;
    for (QueryTag& t : f.tags) q.tags[t.Key].push_back(std::move(t.Value));
    records.push_back(std::move(q));
  }
  reporter_.Report(records);
  sample_.Add(prefix_ + "new.tput", static_cast<double>(pending_count_), telemetry::kTypeGauge);
  if (client_ && !o_.dry_run && !records.empty()) {
    Go("sendTags", [records = std::move(records), client = client_, token = token_] {
      SendTags(records, client);
      token->Send(Unit{});
    });
  } else {
    token_->Send(Unit{});
  }
  families_.clear();
  family_index_.clear();
  pending_count_ = 0;
}

std::optional<telemetry::Sample> Processor::Tick(Time now) {
  if (now >= next_flush_ && pending_count_ > 0) {
    if (token_->TryRecv().value) {
      Flush(now);
    } else {
      // The batch and the due time stay as they are, so the next tick tries again.
      sample_.Add(prefix_ + "send_wait.tput", 1, telemetry::kTypeGauge);
    }
  }
  auto put = [this](const char* name, uint64_t& counter) {
    if (counter != 0) {
      sample_.Add(prefix_ + name, static_cast<double>(counter), telemetry::kTypeGauge);
    }
    counter = 0;
  };
  put("sketch.definitely_seen.tput", definitely_);
  put("sketch.perhaps_seen.tput", perhaps_);
  put("sketch.never_seen.tput", never_);
  put("discarded.tput", discarded_);
  if (sample_.GetNumMetrics() == 0) return std::nullopt;
  telemetry::Sample out = std::move(sample_);
  sample_ = telemetry::Sample();
  out.host = o_.host_id;
  out.timestamp = static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return out;
}

void ProcessTags(QueryTagQueue& tags, Chan<Time>& ticks, api::Client* client,
                 ResultReporter& reporter, const std::string& agent_name,
                 Chan<telemetry::Sample>* samples, const Options& o) {
  Clock& clock = o.clock ? *o.clock : RealClock();
  Processor p(client, reporter, agent_name, o, clock.Now());
  for (;;) {
    std::optional<QueryTagBatch> batch;
    std::optional<Time> tick;
    int r = Select(SelectOptions{}, OnRecv(tags, batch), OnRecv(ticks, tick));
    if (r == 0) {
      // An empty optional means the channel closed. Returning destroys the processor, whose
      // destructor waits for the send in flight.
      if (!batch) return;
      for (const QueryTag& t : *batch) p.Add(t);
    } else if (r == 1) {
      if (!tick) return;
      std::optional<telemetry::Sample> s = p.Tick(*tick);
      if (s && samples) samples->Send(std::move(*s));
    }
  }
}

}  // namespace nv::analytics::tags
