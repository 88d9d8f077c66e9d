// The queue of new digests: remembers the query families it queued recently, buffers the
// new ones and sends them to the backend in batches whose size adapts to how sending goes
// (doubling after a run of full batches, halving on each failure).
//
// Usage (the entry point):
//   auto sub = ticker.Subscribe("DigestQueue");
//   auto dq = digestqueue::NewDigestQueue(2000, max_query_slots, obfuscation,
//                                         digestqueue::ClientBulkCreator(client), sub->C(),
//                                         [sub] { sub->Unsubscribe(); });
//   dq->QueueQueryDigest(id, digest);   // from any task, never waits
//   dq->Close();                        // at shutdown: pending digests are sent, then it ends
//
// Thread-safe: QueueQueryDigest may be called from any task; the recency table is guarded
// by one lock that the sender takes only to forget identifiers after a failed send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/digest_sink.h"
#include "analytics/digestqueue/u64lru.h"
#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ts.h"
#include "report/checkin.h"

namespace nv::analytics::digestqueue {

// The name of the sender's check-in.
inline constexpr const char* kCheckinName = "SendDigestsToAPI";
inline constexpr size_t kDefaultQueueSize = 2000;
inline constexpr size_t kInitialBatchSize = 64;

// Where batches of new digests go: the API client's bulk creation of queries.
class BulkCreator {
 public:
  virtual ~BulkCreator() = default;
  virtual Error BulkCreate(const std::vector<api::Query>& queries) = 0;
};

// PUT /queries through the API client.
class ClientBulkCreator : public BulkCreator {
 public:
  explicit ClientBulkCreator(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  Error BulkCreate(const std::vector<api::Query>& queries) override {
    return client_->Queries.BulkCreate(queries).error;
  }

 private:
  std::shared_ptr<api::Client> client_;
};

class DigestQueue;

// The sender's state and its one unit of work per tick. NewDigestQueue runs it on its own
// task; tests drive Tick directly. Only the sender task touches it.
class Sender {
 public:
  Sender(DigestQueue& q, std::shared_ptr<BulkCreator> api, report::State& state);

  enum class Step { kContinue, kClosed };
  // One tick: take what is queued, send at most one batch. kClosed once the input was found
  // closed: everything left was sent and the sender must end.
  Step Tick();

  size_t pending() const { return pending_.size(); }
  size_t batch_size() const { return batch_size_; }

 private:
  // Sends the records (an empty list succeeds at once). Logs the outcome.
  bool FlushQueries(const std::vector<api::Query>& batch);
  bool FlushFront(size_t n);

  DigestQueue& q_;
  std::shared_ptr<BulkCreator> api_;
  report::State& state_;
  std::deque<api::Query> pending_;
  size_t batch_size_ = kInitialBatchSize;
  int full_batches_ = 0;
  std::vector<api::Query> batch_;  // reused between ticks
};

class DigestQueue : public DigestSink {
 public:
  // A queue without a sender (NewDigestQueue starts one). A capacity of 0 ends the process
  // with "invalid list capacity".
  DigestQueue(size_t queue_size, uint32_t capacity, int obfuscation);

  // Queues the digest of a family not queued recently. kIgnored for identifier 0, an empty
  // digest or a family already known (which becomes the most recent); kFull when the queue
  // has no room (nothing is remembered, so the next sighting offers it again).
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest) override;
  QueueStatus QueueQueryDigest(uint64_t id, Ts created, std::string_view type,
                               std::string_view digest,
                               const std::map<std::string, std::vector<std::string>>& tags);

  // Closes the input: the sender sends what is pending, runs the quit function, reports
  // "Exited" and ends. Later calls do nothing.
  void Close();

  // Whether the family is in the recency table.
  bool Known(uint64_t id) const;
  size_t queue_size() const { return queue_size_; }
  int obfuscation() const { return obfuscation_; }

 private:
  friend class Sender;
  friend std::shared_ptr<DigestQueue> NewDigestQueue(size_t, uint32_t, int,
                                                     std::shared_ptr<BulkCreator>,
                                                     std::shared_ptr<Chan<Time>>,
                                                     std::function<void()>, report::Checkins*);
  // Forgets the identifiers (after a failed send dropped their records).
  void Forget(const std::deque<api::Query>& records);

  const size_t queue_size_;
  const int obfuscation_;
  std::shared_ptr<Chan<api::Query>> digest_chan_;
  std::shared_ptr<Signal> closed_;  // closed by Close, so a sender waiting for a tick wakes
  mutable std::mutex dict_mu_;
  u64lru::Lru dict_;
};

// Creates the queue and starts its sender task, which sends at most one batch per tick from
// `ticks` and ends when the queue is closed (after sending what is pending) or `ticks`
// closes; either way `quit` (if any) runs and the check-in "SendDigestsToAPI" reports
// "Exited". `checkins` null means the process-wide registry.
std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, uint32_t capacity, int obfuscation,
                                            std::shared_ptr<BulkCreator> api,
                                            std::shared_ptr<Chan<Time>> ticks,
                                            std::function<void()> quit,
                                            report::Checkins* checkins = nullptr);

}  // namespace nv::analytics::digestqueue
