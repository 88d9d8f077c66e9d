// Query tags on their way from the family statistics to the tag processor: the database,
// user and caller of a family and the tags applications write into SQL comments.
//
// The statistics hand tags to a QueryTagSink one at a time; the pipeline's sink gathers them
// into batches and offers each batch to the tag processor's queue without waiting (a full
// queue drops the batch), so no statement costs a cross-thread hand-off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"

namespace nv::analytics {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

using QueryTagBatch = std::vector<QueryTag>;
using QueryTagQueue = Chan<QueryTagBatch>;

// Up to kQueryTagBatchMax tags per batch and kQueryTagQueueBatches batches in the queue: the
// 4096 tags the tag processor's queue holds.
inline constexpr size_t kQueryTagBatchMax = 256;
inline constexpr size_t kQueryTagQueueBatches = 16;

// Where the statistics put the tags of one event. Offer never waits.
class QueryTagSink {
 public:
  virtual ~QueryTagSink() = default;
  virtual void Offer(uint64_t query, std::string_view key, std::string_view value) = 0;
};

}  // namespace nv::analytics
