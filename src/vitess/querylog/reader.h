// The query-log reader task: streams the server's /debug/querylog on its own connection, cuts
// the stream into lines and queues them in batches for the parser. Runs on the calling thread
// until it gives up; one reader per queue.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/error.h"
#include "vitess/querylog/line_batch.h"
#include "vitess/vitess_db.h"

namespace nv::vitess::querylog {

struct ReaderOptions {
  // The time limit of one stream request; the stream is opened again after each one.
  std::chrono::nanoseconds stream_timeout = std::chrono::seconds(600);
  // Longer lines are skipped with a warning.
  size_t max_line_bytes = kMaxLineBytes;
};

// Whether an error of the HTTP layer is a time-out (the request's time limit, a connect,
// header or TLS handshake time-out).
bool IsTimeout(const Error& err);

// fetchQuerylogLines. Sets the connection's time-out, opens the stream and queues every
// complete line (with its line feed) on `lines`, waiting while the queue is full. Bytes after
// the last line feed when a read fails are dropped and the stream is cancelled. A time-out,
// at opening ("StreamRequest") or reading ("ReadBytes"), opens the stream again, logged at
// DEBUG as "fetchQuerylogLines: %d timeouts (%s)"; the third consecutive one without a line in
// between is logged at INFO with the same text and ends the reader. Any other error ends it
// at once. Returns the error it gave up on (also when `lines` was closed under it); the
// caller then closes `lines`.
Error FetchQuerylogLines(VitessDB& db, LineBatchQueue& lines, const ReaderOptions& options = {});

}  // namespace nv::vitess::querylog
