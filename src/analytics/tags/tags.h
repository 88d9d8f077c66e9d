// The query-tag pipeline after the family statistics: a sink that gathers tags into batches
// for the tag processor's queue, and the tag processor, which drops the tags it has already
// seen (a set sketch), batches the new ones per family and sends them to the backend about
// once a minute, at most one send in flight.
//
// Usage (the entry point, off-host with enable-query-tags):
//   auto tags = MakeChan<QueryTagBatch>(kQueryTagQueueBatches);
//   auto sink = std::make_shared<tags::BatchingTagSink>(tags);  // given to the statistics
//   tags::ResultLogger logger;
//   GoRobust("ProcessTags", [=] { tags::ProcessTags(*tags, *sub->C(), client, logger, name,
//                                                   samples.get(), opts); });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/query_tag.h"
#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "stats/sketch/setbyte.h"
#include "telemetry/sample.h"

namespace nv::analytics::tags {

inline constexpr size_t kInitialBatchLimit = 300;
inline constexpr size_t kMaxBatchLimit = 3000;
inline constexpr size_t kBatchLimitStep = (kMaxBatchLimit - kInitialBatchLimit) / 60;  // 45
inline constexpr Duration kFlushPeriod = std::chrono::seconds(60);

// Gathers the statistics' tags into batches of up to kQueryTagBatchMax and offers each full
// batch to the queue without waiting (a full queue drops the batch). A tag already in the
// current batch costs a hash and a comparison, no allocation. Not thread-safe: one
// producer task.
class BatchingTagSink : public QueryTagSink {
 public:
  explicit BatchingTagSink(std::shared_ptr<QueryTagQueue> q);
  void Offer(uint64_t query, std::string_view key, std::string_view value) override;
  // Offers the current batch (if any) and starts a new one.
  void Flush();
  // Batches the queue refused.
  uint64_t dropped_batches() const { return dropped_; }

 private:
  static constexpr size_t kSlots = 2 * kQueryTagBatchMax;  // open addressing, at most half full
  std::shared_ptr<QueryTagQueue> q_;
  QueryTagBatch batch_;
  std::array<uint16_t, kSlots> slots_{};  // index + 1 into batch_, 0 is empty
  uint64_t dropped_ = 0;
};

// Receives every list of records built at a flush.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

struct Options {
  uint64_t host_id = 0;                       // host-id: stamps the self-metrics
  uint64_t max_tag_slots = 1000000;           // max-tag-slots: the sketch's size
  std::vector<std::string> allowlist;         // tag-allowlist
  std::vector<std::string> denylist{"uuid"};  // tag-denylist (used when the allow list is empty)
  bool dry_run = false;                       // dry-run: nothing is sent
  Clock* clock = nullptr;                     // the first flush time; null: the system clock
  std::function<double()> uniform;            // [0, 1) for the flush jitter; null: a PRNG
};

// PUT /queries with the records. Logs "can't update tags: <error>" or, for a status other
// than 200, "can't update tags: HTTP <status>" as warnings.
void SendTags(const std::vector<api::Query>& queries, api::Client* client);

// The tag processor's state and its two kinds of work; ProcessTags runs it. Owned by one
// task; only the send runs on a task of its own.
class Processor {
 public:
  Processor(api::Client* client, ResultReporter& reporter, const std::string& agent_name,
            const Options& o, Time now);
  ~Processor();  // waits for a send in flight
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void Add(const QueryTag& tag);
  // One tick: flushes when due and the send token is free, then returns the interval's
  // self-metrics sample when it has any point (and starts a new one).
  std::optional<telemetry::Sample> Tick(Time now);
  // Waits until no send is in flight.
  void AwaitSend();

  size_t pending() const { return pending_count_; }
  size_t batch_limit() const { return batch_limit_; }
  Time next_flush() const { return next_flush_; }

 private:
  struct Family {
    uint64_t id = 0;
    std::vector<QueryTag> tags;
  };
  bool Allowed(std::string_view key) const;
  void Flush(Time now);

  api::Client* client_;
  ResultReporter& reporter_;
  Options o_;
  std::string prefix_;  // "agents.<agent>.querytag."
  ::nv::stats::sketch::setbyte::Sketch sketch_;
  std::string key_;  // the sketch key, reused
  std::vector<Family> families_;
  std::unordered_map<uint64_t, size_t> family_index_;
  size_t pending_count_ = 0;
  size_t batch_limit_ = kInitialBatchLimit;
  Time next_flush_;
  std::shared_ptr<Chan<Unit>> token_;
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  telemetry::Sample sample_;
  std::function<double()> uniform_;
};

// Runs until either queue closes (a send still in flight is awaited first). Tags come in
// batches; ticks drive the flushes and the self-metrics, which go to `samples` when given.
void ProcessTags(QueryTagQueue& tags, Chan<Time>& ticks, api::Client* client,
                 ResultReporter& reporter, const std::string& agent_name,
                 Chan<telemetry::Sample>* samples, const Options& o);

}  // namespace nv::analytics::tags
