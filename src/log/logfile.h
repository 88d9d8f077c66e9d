// The rotating log file: an Output that appends to one path, re-opens it when someone else
// moved or deleted it (device/inode check before every write), rotates it to
// "<path>.YYYYMMDD.HHMM[.N]" (UTC) when a write would pass MaxSize, prunes backups to
// MaxBackups, and can make the process's standard error and output the open file.
// Thread-safe: every write, with its checks, runs under the writer's lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "log/log.h"

namespace nv::log {

// One rotated backup: its UTC stamp text ("20261215.0830") and index (0 for the first of
// that minute).
struct BackupInfo {
  std::string ts;
  int index = 0;
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// The backups of `file_name`, newest first (stamp descending, then index descending).
// A listing failure yields no backups.
std::vector<BackupInfo> ListBackups(const std::string& file_name);

// The backup path for a backup record: "<file>.<ts>" or "<file>.<ts>.<index>".
std::string BackupName(const std::string& file_name, const BackupInfo& b);

class LogfileWriter : public Output {
 public:
  // Opens (creating with mode 0640) the file at `path`; the open error is returned.
  static Result<std::shared_ptr<LogfileWriter>> Open(std::string path, Options options,
                                                     Clock& clock = RealClock());
  ~LogfileWriter() override;

  // Writes the bytes after the re-open and rotation checks; returns an open or status
  // failure, in which case the bytes are lost.
  Error WriteBytes(std::string_view bytes);
  void Write(std::string_view line) override { (void)WriteBytes(line); }

 private:
  LogfileWriter(std::string path, Options options, Clock& clock)
      : file_name_(std::move(path)), opts_(options), clock_(clock) {}
  Error Prepare(size_t n);  // mu_ held
  void CloseFile();         // mu_ held
  void Rotate();            // mu_ held

  std::mutex mu_;
  const std::string file_name_;
  const Options opts_;
  Clock& clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<BackupInfo> last_backup_;
};

}  // namespace nv::log
