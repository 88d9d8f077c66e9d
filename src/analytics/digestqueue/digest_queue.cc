/*
 * Queues the digest of a query family that is not yet in its dictionary, and sends queued records
 * to the API in batches from one background task. Callers share the dictionary under a mutex, and
 * the sender takes families out of it when it drops a backlog. On each tick the sender moves
 * records from the channel to its pending list and sends one batch from the front, whose size
 * adapts to success and failure. Close triggers a last pass over everything left.
 */
#include "analytics/digestqueue/digest_queue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/gofmt.h"
#include "core/select.h"
#include "core/task.h"
#include "log/log.h"

namespace nv::analytics::digestqueue {

DigestQueue::DigestQueue(size_t queue_size, uint32_t capacity, int obfuscation)
    : queue_size_(queue_size),
      obfuscation_(obfuscation),
      digest_chan_(MakeChan<api::Query>(queue_size)),
      closed_(MakeSignal()),
      dict_(capacity) {}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  static const std::map<std::string, std::vector<std::string>> kNoTags;
  return QueueQueryDigest(id, 0, "", digest, kNoTags);
}

QueueStatus DigestQueue::QueueQueryDigest(
    uint64_t id, Ts created, std::string_view type, std::string_view digest,
    const std::map<std::string, std::vector<std::string>>& tags) {
  if (id == 0 || digest.empty()) return QueueStatus::kIgnored;
  // The lock is held from the lookup to Push, so two callers with the same id cannot both queue
  // it.
  std::lock_guard lock(dict_mu_);
  // A known family costs one lookup and a relink: no allocation.
  if (dict_.Touch(id)) return QueueStatus::kIgnored;
  api::Query q;
  q.id = id;
  q.created = created;
  q.type = std::string(type);
  q.digest = std::string(digest);
  q.tags = tags;
  if (!digest_chan_->Offer(std::move(q))) return QueueStatus::kFull;
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() {
  // The input first: a sender woken by the signal then finds everything that was queued.
  digest_chan_->Close();
  closed_->Close();
}

bool DigestQueue::Known(uint64_t id) const {
  std::lock_guard lock(dict_mu_);
  return dict_.Contains(id);
}

void DigestQueue::Forget(const std::deque<api::Query>& records) {
  std::lock_guard lock(dict_mu_);
  for (const api::Query& q : records) dict_.Evict(q.id);
}

Sender::Sender(DigestQueue& q, std::shared_ptr<BulkCreator> api, report::State& state)
    : q_(q), api_(std::move(api)), state_(state) {}

bool Sender::FlushQueries(const std::vector<api::Query>& batch) {
  if (batch.empty()) return true;
  if (log::GetLevel() > 5) {
    std::string ids = "[";
    for (size_t i = 0; i < batch.size(); i++) {
      if (i > 0) ids += ' ';
      // At most six ids are listed: a batch of 8 ends with "...(2 more)".
      if (i == 6) {
        ids += Sprintf("...(%d more)", batch.size() - 6);
        break;
      }
      ids += Sprintf("%016x", batch[i].id);
    }
    ids += ']';
    log::Debugf("-> QueryAPI: %s", ids);
  }
  Error err = api_->BulkCreate(batch);
  if (!err.ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), err.message());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return true;
}

bool Sender::FlushFront(size_t n) {
  batch_.clear();
  for (size_t i = 0; i < n; i++) batch_.push_back(pending_[i]);
  return FlushQueries(batch_);
}

Sender::Step Sender::Tick() {
  Chan<api::Query>& in = *q_.digest_chan_;
  bool closed = false;
  // After the close nothing new can arrive: everything left is taken and sent, so a close
  // loses no record even when more than a queue's worth is waiting.
  const bool closing = in.Closed();
  // While open, pending_ stops at the queue size, so later records wait in the channel and, once
  // that fills, callers get kFull.
  while (closing || pending_.size() < q_.queue_size_) {
    TryRecvResult<api::Query> r = in.TryRecv();
    if (r.closed) {
      closed = true;
      break;
    }
    if (!r.value) break;
    // Above 1 the digest text is blanked here, after queueing, so id, type, creation time and tags
    // still go out.
    if (q_.obfuscation_ > 1) r.value->digest.clear();
    pending_.push_back(std::move(*r.value));
  }
  if (closed) {
    // Sent in queue-sized requests; a failure drops the rest of that request only.
    while (!pending_.empty()) {
      size_t n = std::min(pending_.size(), std::max<size_t>(q_.queue_size_, 1));
      if (FlushFront(n)) {
        state_.Ok();
      } else {
        state_.Error("");
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    }
    return Step::kClosed;
  }
  if (pending_.empty()) return Step::kContinue;

  size_t n = std::min(batch_size_, pending_.size());
  if (FlushFront(n)) {
    state_.Ok();
    // Erased only after success: a failed batch stays at the front for the next tick unless the
    // backlog is dropped below.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    if (n < batch_size_) {
      full_batches_ = 0;
    } else {
      full_batches_++;
      // The third full batch in a row doubles the size if more than a batch is still waiting: from
      // 10, with 11 left after the third send, it goes to 20. Otherwise the count is kept, so the
      // next full batch can trigger it.
      if (full_batches_ > 2 && pending_.size() > batch_size_) {
        batch_size_ *= 2;
        full_batches_ = 0;
      }
    }
    return Step::kContinue;
  }
  state_.Error("");
  // More than half a queue of backlog is dropped whole, the failed batch included: with a queue
  // size of 100, 51 pending records go and 50 stay.
  if (pending_.size() > q_.queue_size_ / 2) {
    // Dropped records must be queued again when their family is next seen.
    q_.Forget(pending_);
    pending_.clear();
  }
  // Halved for the next try, but never below 1, as a batch of 0 would send nothing.
  batch_size_ = std::max<size_t>(batch_size_ / 2, 1);
  full_batches_ = 0;
  return Step::kContinue;
}

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queue_size, uint32_t capacity, int obfuscation,
                                            std::shared_ptr<BulkCreator> api,
                                            std::shared_ptr<Chan<Time>> ticks,
                                            std::function<void()> quit,
                                            report::Checkins* checkins) {
  auto q = std::make_shared<DigestQueue>(queue_size, capacity, obfuscation);
  report::Checkins& registry = checkins ? *checkins : report::Default();
  std::shared_ptr<report::State> state = registry.StartWithTimeout(kCheckinName, Duration(0));
  Go("DigestQueue",
     [q, api = std::move(api), ticks = std::move(ticks), quit = std::move(quit), state] {
       Sender sender(*q, api, *state);
       for (;;) {
         std::optional<Time> tick;
         int r = Select(SelectOptions{}, OnRecv(*ticks, tick), OnReady(*q->closed_));
         // r is the index of the ready case: 0 for a tick, 1 for the close, which goes on to Tick
         // so the rest is sent.
         if (r == 0 && !tick) break;  // the tick source stopped
         if (sender.Tick() == Sender::Step::kClosed) break;
       }
       if (quit) quit();
       state->Exit();
     });
  return q;
}

}  // namespace nv::analytics::digestqueue
