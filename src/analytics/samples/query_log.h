// The query log: a CSV file to which each newly seen query family is appended as it is
// first queued for the backend, one record of four fields per family:
//
//   2024-01-02 03:04:05.5 +0000 UTC,1234567890123456789,select * from t where id = ?,select ...
//
// the execution's time stamp (local time, nanoseconds with trailing zeros dropped, numeric
// offset and zone name), the family identifier in decimal, the digest and the query text.
// A field is quoted, with inner quotes doubled, when it holds a comma, a double quote, a
// carriage return or a line feed, begins with a space, or is exactly `\.`. Records end with
// a line feed.
//
// The file is opened for appending (created with mode 0640) when the log is made, and each
// record goes out with one write(2), so a record is on disk (in the page cache) as soon as
// Write returns and nothing is lost when the agent stops. A file that cannot be opened is
// reported once with a warning and opened again at the next record; a failed write closes
// the file so that the next record reopens it (a removed or rotated file is then recreated).
// Not thread-safe: belongs to the sample-capture task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace nv::analytics::samples {

// Whether a CSV field must be enclosed in double quotes.
bool CsvFieldNeedsQuotes(std::string_view field);
// Appends the field to out, quoted (inner quotes doubled) when it needs it.
void AppendCsvField(std::string& out, std::string_view field);
// One complete record, line feed included.
std::string QueryLogRecord(Time ts, uint64_t id, std::string_view digest, std::string_view text);

class QueryLog {
 public:
  // Opens `path` for appending, creating it with mode 0640 (before the umask).
  explicit QueryLog(std::string path);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends one record. On failure logs "Couldn't log query <id>" at debug level and
  // returns false; the caller carries on.
  bool Write(Time ts, uint64_t id, std::string_view digest, std::string_view text);

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  bool Open();

  std::string path_;
  int fd_ = -1;
  bool open_failure_reported_ = false;
  std::string record_;  // reused between records
};

}  // namespace nv::analytics::samples
