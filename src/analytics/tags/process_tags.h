// The query-tag processor: takes the tags the family statistics produce (database, user,
// caller and comment tags of each family), drops repeats with a set sketch, gathers the new
// ones per family and sends them to the backend (PUT /queries) about once a minute, with at
// most one send in flight. Also the batching sink through which the statistics hand it tags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/query_tag.h"
#include "api/client.h"
#include "api/records.h"
#include "config/agent_options.h"
#include "core/chan.h"
#include "core/clock.h"
#include "telemetry/sample.h"

namespace nv::analytics::tags {

inline constexpr size_t kInitialBatchLimit = 300;
inline constexpr size_t kMaxBatchLimit = 3000;
inline constexpr size_t kBatchLimitStep = (kMaxBatchLimit - kInitialBatchLimit) / 60;  // 45

struct Options {
  uint64_t host_id = 0;
  bool dry_run = false;
  int64_t max_tag_slots = 1000000;  // size of the repeat-detecting sketch
};
Options OptionsFrom(const config::QueryAnalyticsOptions& o);

// Receives every list of records about to be sent.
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

// PUT /queries with the records; failures are logged as "can't update tags:" warnings.
void SendTags(const std::vector<api::Query>& queries, api::Client& client);

// Runs until `tags` or `ticks` is closed. Metric points ("agents.<agent>.querytag.*", type
// "g") go to `samples` when given (waiting while it is full). `client` null: nothing is sent.
// `clock` and `uniform` (draws in [0,1) for the flush jitter) may be replaced by tests.
void ProcessTags(QueryTagQueue& tags, Chan<Time>& ticks, api::Client* client,
                 ResultReporter& reporter, const std::string& agent_name,
                 Chan<telemetry::Sample>* samples, const Options& o, Clock& clock = RealClock(),
                 std::function<double()> uniform = {});

// The statistics' sink: gathers tags into batches of up to kQueryTagBatchMax and offers each
// full batch, and the rest at Flush, to the queue without waiting (a full queue drops the
// batch). A tag already in the current batch is not copied again, so the usual event (same
// family, user and caller as many before it) costs no allocation. One owner thread.
class BatchingTagSink : public QueryTagSink {
 public:
  explicit BatchingTagSink(std::shared_ptr<QueryTagQueue> queue);
  void Offer(uint64_t query, std::string_view key, std::string_view value) override;
  // Offers the current batch (if any) and starts a new one.
  void Flush();
  // Batches the queue refused.
  uint64_t dropped_batches() const { return dropped_; }

 private:
  static uint64_t Hash(uint64_t query, std::string_view key, std::string_view value);

  std::shared_ptr<QueryTagQueue> queue_;
  QueryTagBatch batch_;
  // Open-addressed set of the batch's tags: hash and index into batch_ + 1 (0: empty slot).
  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  uint64_t dropped_ = 0;
};

}  // namespace nv::analytics::tags
