/*
 * Keeps a query-log stream open and turns its bytes into batches of whole lines for the parser.
 * The fetch loop opens the stream and decides whether to retry, while one cutter, reused for each
 * stream, reads chunks and sends batches. They share the time-out counter: the loop raises it, and
 * the cutter zeroes it at each line feed. Sending blocks while the queue is full, which also
 * pauses reading.
 */
#include "vitess/querylog/reader.h"

#include <cstring>
#include <string>
#include <string_view>

#include "log/log.h"

namespace nv::vitess::querylog {
namespace {

// Folds ASCII letters of the text only, so the word must already be lower case.
bool ContainsFold(std::string_view text, std::string_view lower_word) {
  if (lower_word.size() > text.size()) return false;
  for (size_t i = 0; i + lower_word.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < lower_word.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_word[k]) break;
      k++;
    }
    if (k == lower_word.size()) return true;
  }
  return false;
}

// Cuts lines out of the stream's bytes into batches. Holds the partial line between reads.
class LineCutter {
 public:
  LineCutter(LineBatchQueue& lines, size_t max_line, int& timeouts)
      : lines_(lines), max_line_(max_line), timeouts_(timeouts) {}

  // Reads the stream until a read fails; returns that error. `closed` is set when the queue
  // was closed under the reader.
  Error Run(LineReader& reader, bool& closed) {
    // The cutter outlives a stream, so leftovers of the last one must not be joined to the first
    // bytes of the next.
    partial_.clear();
    skipping_ = false;
    batch_ = lines_.Take();
    for (;;) {
      if (Error e = reader.ReadChunk(chunk_, kReadBytes); !e.ok()) {
        // The partial line is dropped; complete lines still go to the parser.
        partial_.clear();
        // After a failed send batch_ is null, which Recycle ignores; otherwise an empty batch goes
        // back to the free list.
        if (!Flush()) closed = true;
        lines_.Recycle(std::move(batch_));
        return e;
      }
      // Cut has to come first: when it fails batch_ is null, and the short circuit keeps Flush
      // from dereferencing it. Flushing after every chunk keeps finished lines from waiting for a
      // full batch.
      if (!Cut(chunk_) || !Flush()) {
        closed = true;
        lines_.Recycle(std::move(batch_));
        return Error("fetchQuerylogLines: lines closed");
      }
    }
  }

 private:
  // Sends the batch when it holds lines. False when the queue is closed.
  bool Flush() {
    if (batch_->lines == 0) return true;
    if (!lines_.Send(std::move(batch_))) return false;
    batch_ = lines_.Take();
    return true;
  }

  void SkipWarning() {
    log::Warnf("fetchQuerylogLines: skipping a line longer than %d bytes", max_line_);
  }

  // Appends each finished line to the batch and keeps the tail for the next chunk. "Exec" followed
  // by "ute\ta\n" holds 4 bytes, then adds 6, giving one 10-byte line. False means the queue was
  // closed.
  bool Cut(std::string_view bytes) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) {
        size_t rest = static_cast<size_t>(end - p);
        if (!skipping_) {
          // Reaching the limit is already too long here, because the line feed still to come needs
          // one more byte.
          if (partial_.size() + rest >= max_line_) {
            SkipWarning();
            skipping_ = true;
            partial_.clear();
            if (partial_.capacity() > kReadBytes) std::string().swap(partial_);
          } else {
            partial_.append(p, rest);
          }
        }
        return true;
      }
      size_t len = static_cast<size_t>(nl + 1 - p);
      // Done before the length checks, so even the end of a skipped line counts as progress.
      timeouts_ = 0;
      // The warning was given when skipping began; this only drops the rest of the line.
      if (skipping_) {
        skipping_ = false;
      } else if (partial_.size() + len > max_line_) {
        SkipWarning();
        partial_.clear();
      } else {
        if (!partial_.empty()) {
          batch_->data.append(partial_);
          partial_.clear();
        }
        batch_->data.append(p, len);
        batch_->lines++;
        // Checked after the append, so a batch can exceed kBatchBytes by almost a whole line.
        if ((batch_->lines >= kBatchLines || batch_->data.size() >= kBatchBytes) && !Flush())
          return false;
      }
      p = nl + 1;
    }
    return true;
  }

  LineBatchQueue& lines_;
  const size_t max_line_;
  int& timeouts_;
  LineBatchPtr batch_;
  std::string chunk_;
  std::string partial_;
  bool skipping_ = false;  // inside a line that is too long, until its line feed
};

}  // namespace

// Judges by the message text alone, in either spelling and any letter case.
bool IsTimeout(const Error& err) {
  if (err.ok()) return false;
  const std::string& m = err.message();
  return ContainsFold(m, "timeout") || ContainsFold(m, "timed out");
}

Error FetchQuerylogLines(VitessDB& db, LineBatchQueue& lines, const ReaderOptions& options) {
  db.SetTimeout(options.stream_timeout);
  int timeouts = 0;
  LineCutter cutter(lines, options.max_line_bytes, timeouts);
  for (;;) {
    const char* step = "StreamRequest";
    Error err;
    bool closed = false;
    auto stream = db.StreamRequest("/debug/querylog");
    if (!stream) {
      err = stream.error();
    } else {
      step = "ReadBytes";
      err = cutter.Run(*stream->reader, closed);
      if (stream->cancel) stream->cancel();
    }
    // A closed queue ends the reader even on a time-out, since a new stream would have nowhere to
    // put its lines.
    if (closed || !IsTimeout(err)) return err;
    timeouts++;
    if (timeouts < 3) {
      log::Debugf("fetchQuerylogLines: %d timeouts (%s)", timeouts, step);
      continue;
    }
    log::Printf("fetchQuerylogLines: %d timeouts (%s)", timeouts, step);
    return err;
  }
}

}  // namespace nv::vitess::querylog
