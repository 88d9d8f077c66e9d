#include "vitess/querylog/line_batch.h"

#include <utility>

namespace nv::vitess::querylog {

// A buffer that grew past this (a batch that carried a very long line) is given back to the
// allocator instead of being kept.
constexpr size_t kKeepCapacity = 4 * kBatchBytes;

// The queue's batches, the one the reader fills and the one the parser reads.
LineBatchQueue::LineBatchQueue(size_t capacity) : full_(capacity), free_limit_(capacity + 2) {}

LineBatchPtr LineBatchQueue::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      LineBatchPtr b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<LineBatch>();
  b->data.reserve(kBatchBytes + kBatchBytes / 4);
  return b;
}

bool LineBatchQueue::Send(LineBatchPtr batch) {
  if (full_.Send(std::move(batch))) return true;
  // Send leaves an unqueued item with the caller.
  if (batch) Recycle(std::move(batch));
  return false;
}

void LineBatchQueue::Close() { full_.Close(); }

void LineBatchQueue::Recycle(LineBatchPtr batch) {
  if (!batch) return;
  batch->Clear();
  if (batch->data.capacity() > kKeepCapacity) {
    std::string().swap(batch->data);
    batch->data.reserve(kBatchBytes + kBatchBytes / 4);
  }
  std::lock_guard lock(mu_);
  if (free_.size() < free_limit_) free_.push_back(std::move(batch));
}

}  // namespace nv::vitess::querylog
