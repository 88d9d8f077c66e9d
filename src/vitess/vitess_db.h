// The client of the monitored server's HTTP status endpoint, as the Vitess tasks see it.
// One client may be used by several tasks at once; Close may be called from another task
// while a stream is open.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace nv::vitess {

// A line reader over an open stream. ReadLine blocks until a whole line (with its line
// feed) arrived, and returns an error at the end of the stream or on a transport error.
class LineReader {
 public:
  virtual ~LineReader() = default;
  virtual Result<std::string> ReadLine() = 0;
  // Reads the bytes that arrived next, without looking for lines, into `out` (its contents
  // replaced): at least one byte and at most `max`. Blocks until some arrive; an error at the
  // end of the stream or on a transport error. Readers that only know lines hand out one
  // whole line (which may be longer than `max`).
  virtual Error ReadChunk(std::string& out, size_t max) {
    (void)max;
    auto line = ReadLine();
    if (!line) return line.error();
    out = std::move(*line);
    return Error();
  }
};

struct Stream {
  std::unique_ptr<LineReader> reader;
  // Ends the stream (closes its body); callable from any task, more than once.
  std::function<void()> cancel;
};

class VitessDB {
 public:
  virtual ~VitessDB() = default;
  virtual void Close() = 0;
  // GETs path and decodes one JSON value from the body into *target.
  virtual Error JsonRequest(const std::string& path, nlohmann::json* target) = 0;
  virtual void SetTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual Result<Stream> StreamRequest(const std::string& path) = 0;
  // The server's URL with its password masked.
  virtual std::string String() const = 0;
  virtual Result<std::string> StringRequest(const std::string& path) = 0;
};

}  // namespace nv::vitess
