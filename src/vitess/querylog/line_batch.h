// Query-log lines on their way from the stream reader to the parser, handed over in batches:
// one queue operation moves up to kBatchLines lines, and the batches' buffers go back to the
// reader through a free list, so that the steady state allocates nothing. Thread-safe: one
// reader task and one parser task share a queue.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"

namespace nv::vitess::querylog {

// A batch is handed over once it holds this many bytes of lines ...
inline constexpr size_t kBatchBytes = 64 << 10;
// ... or this many lines, and otherwise at the end of every read from the stream.
inline constexpr size_t kBatchLines = 256;
// Batches waiting in the queue: with full batches at most 4 x 256 = 1024 lines, about the
// thousand lines a line-at-a-time queue would hold; the reader waits while it is full.
inline constexpr size_t kQueueBatches = 4;
// Bytes asked for in one read from the stream.
inline constexpr size_t kReadBytes = 64 << 10;
// A line longer than this (line feed included) is skipped with a warning instead of being
// gathered, so that a stream without line feeds cannot grow memory without bound.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Complete query-log lines, each ending in its line feed, back to back.
struct LineBatch {
  std::string data;
  size_t lines = 0;

  void Clear() {
    data.clear();
    lines = 0;
  }
  // Calls fn(line) for every line in order; each line keeps its line feed.
  template <class Fn>
  void ForEachLine(Fn&& fn) const {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      size_t end = nl == std::string::npos ? data.size() : nl + 1;
      fn(std::string_view(data).substr(pos, end - pos));
      pos = end;
    }
  }
};

using LineBatchPtr = std::unique_ptr<LineBatch>;

class LineBatchQueue {
 public:
  explicit LineBatchQueue(size_t capacity = kQueueBatches);
  LineBatchQueue(const LineBatchQueue&) = delete;
  LineBatchQueue& operator=(const LineBatchQueue&) = delete;

  // An empty batch: a recycled one when there is one, else a new one. Never blocks.
  LineBatchPtr Take();
  // Queues a batch for the parser, waiting while the queue is full. False once the queue is
  // closed; the batch then goes back to the free list.
  bool Send(LineBatchPtr batch);
  // Closes the queue: the parser receives what is left and then the close.
  void Close();

  // The parser's side: receive batches from here (Recv, or Select on it) and hand each one
  // back through Recycle when done with it.
  Chan<LineBatchPtr>& chan() { return full_; }
  void Recycle(LineBatchPtr batch);

  // Batches kept in the free list at most (more are freed).
  size_t free_limit() const { return free_limit_; }

 private:
  Chan<LineBatchPtr> full_;
  const size_t free_limit_;
  std::mutex mu_;
  std::vector<LineBatchPtr> free_;  // guarded by mu_
};

}  // namespace nv::vitess::querylog
