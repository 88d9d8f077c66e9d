/*
 * Appends bytes to one log path and moves a full file aside under a time-stamped name. A write
 * first goes through Prepare, which compares the path with the open descriptor, rotates when the
 * size limit would be passed and opens the file again if none is open; only then do the bytes go
 * out. Rotate depends on ListBackups and BackupName agreeing on the name format, since it finds,
 * deletes and creates backups through them. The descriptor, its device and inode, and the last
 * backup record belong together and change under the writer's mutex.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <re2/re2.h>

namespace nv::log {
namespace {

Error SysError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Splits "dir/base" into ("dir", "base"); a bare name lives in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::vector<BackupInfo> ListBackups(const std::string& file_name) {
  static const RE2 kBackupName(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  auto [dir, base] = SplitPath(file_name);
  const std::string prefix = base + ".";
  std::vector<BackupInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string rest(name.substr(prefix.size()));
    // The same names a "<file>.????????.????*" glob would list, narrowed by the pattern.
    if (::fnmatch("????????.????*", rest.c_str(), 0) != 0) continue;
    if (!RE2::FullMatch(rest, kBackupName)) continue;
    BackupInfo b;
    // The stamp takes 8 + 1 + 4 = 13 characters, so in "20261215.0830.12" the index digits start
    // at offset 14, just past the dot.
    b.ts = rest.substr(0, 13);
    if (rest.size() > 13) {
      const char* first = rest.data() + 14;
      const char* last = rest.data() + rest.size();
      auto [p, ec] = std::from_chars(first, last, b.index);
      // An index too large for an int makes from_chars fail, and the name is skipped.
      if (ec != std::errc() || p != last) continue;
    }
    out.push_back(std::move(b));
  }
  ::closedir(d);
  // Fixed-width stamps order by time when compared as text; indexes compare as numbers, so 10 is
  // newer than 2.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string BackupName(const std::string& file_name, const BackupInfo& b) {
  std::string name = file_name + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

Result<std::shared_ptr<LogfileWriter>> LogfileWriter::Open(std::string path, Options options,
                                                           Clock& clock) {
  std::shared_ptr<LogfileWriter> w(new LogfileWriter(std::move(path), options, clock));
  // Prepare expects the lock. Being declared after w, it is released before a writer that failed
  // to open is destroyed.
  std::lock_guard<std::mutex> lock(w->mu_);
  if (Error err = w->Prepare(0); !err.ok()) return err;
  return w;
}

LogfileWriter::~LogfileWriter() { CloseFile(); }

void LogfileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error LogfileWriter::Prepare(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(file_name_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved or deleted by someone else: start a new file at the path.
      CloseFile();
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      // Clearing fd_ is what makes the code below open a new file; with the old descriptor kept,
      // writes would follow the renamed file.
      CloseFile();
      Rotate();
    }
  }
  if (fd_ >= 0) return Error();
  int fd = ::open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("open", file_name_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    return SysError("stat", file_name_, err);
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Done on each open, so descriptors 1 and 2 move to the new file after a rotation or re-open;
  // until then they still point at the old one.
  if (opts_.CaptureStderr) ::dup2(fd_, 2);
  if (opts_.CaptureStdout) ::dup2(fd_, 1);
  return Error();
}

void LogfileWriter::Rotate() {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups(file_name_);
    // Keep MaxBackups - 1 so that, with the new backup, there are MaxBackups.
    for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listed->size(); i++) {
      ::unlink(BackupName(file_name_, (*listed)[i]).c_str());
    }
  }
  time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%Y%m%d.%H%M", &tm);
  BackupInfo next{std::string(stamp, len), 0};
  // The directory supplies the newest backup only until one is remembered. The list may still name
  // files just unlinked, which keeps the index counting upward.
  if (!last_backup_) {
    if (!listed) listed = ListBackups(file_name_);
    if (!listed->empty()) last_backup_ = listed->front();
  }
  // Without the index, a second rotation in the same minute would rename over the first backup:
  // after ".0830" comes ".0830.1".
  if (last_backup_ && last_backup_->ts == next.ts) next.index = last_backup_->index + 1;
  last_backup_ = next;
  // A failed rename is ignored: the next write keeps appending to the same path.
  ::rename(file_name_.c_str(), BackupName(file_name_, next).c_str());
}

Error LogfileWriter::WriteBytes(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = Prepare(bytes.size()); !err.ok()) return err;
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", file_name_, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error UseLogfile(const std::string& path, Options options, Clock& clock) {
  auto w = LogfileWriter::Open(path, options, clock);
  if (!w) return w.error();
  SetOutput(std::move(*w));
  return Error();
}

}  // namespace nv::log
