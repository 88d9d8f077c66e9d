/*
 * Builds CSV lines in memory and appends them to a file descriptor that is -1 whenever the file is
 * not open. The constructor and Write both go through Open, so a failed open or write leaves the
 * object usable and the next Write tries again. QueryLogRecord and Write share AppendRecord, so
 * both yield the same bytes for the same arguments.
 */
#include "analytics/samples/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "supervise/robust.h"

namespace nv::analytics::samples {

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return field.front() == ' ';
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (!CsvFieldNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    // The extra quote goes out before the character itself, so a field of one quote becomes four:
    // opening, two for the content, closing.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

namespace {

constexpr size_t kKeptBuffer = 64 * 1024;

void AppendRecord(std::string& out, Time ts, uint64_t id, std::string_view digest,
                  std::string_view text) {
  AppendCsvField(out, supervise::FormatTime(ts));
  out += ',';
  out += std::to_string(id);
  out += ',';
  AppendCsvField(out, digest);
  out += ',';
  AppendCsvField(out, text);
  out += '\n';
}

}  // namespace

std::string QueryLogRecord(Time ts, uint64_t id, std::string_view digest, std::string_view text) {
  std::string out;
  AppendRecord(out, ts, id, digest, text);
  return out;
}

QueryLog::QueryLog(std::string path) : path_(std::move(path)) { Open(); }

QueryLog::~QueryLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool QueryLog::Open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ >= 0) {
    // Clearing the flag on success lets a later outage be warned about again.
    open_failure_reported_ = false;
    return true;
  }
  if (!open_failure_reported_) {
    open_failure_reported_ = true;
    log::Warnf("Couldn't open query log: open %s: %s", path_, std::strerror(errno));
  }
  return false;
}

bool QueryLog::Write(Time ts, uint64_t id, std::string_view digest, std::string_view text) {
  record_.clear();
  AppendRecord(record_, ts, id, digest, text);
  bool ok = fd_ >= 0 || Open();
  size_t done = 0;
  while (ok && done < record_.size()) {
    // The kernel may take only part of the record, so the loop resumes at `done`. EINTR retries;
    // any other error, or a return of 0, gives the record up.
    ssize_t n = ::write(fd_, record_.data() + done, record_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
      ::close(fd_);
      // The value -1 is what makes the next Write call Open.
      fd_ = -1;
    }
  }
  if (!ok) log::Debugf("Couldn't log query %v", id);
  // One huge text should not pin its buffer for the life of the task.
  if (record_.capacity() > kKeptBuffer) std::string().swap(record_);
  return ok;
}

}  // namespace nv::analytics::samples
