/*
 * Keeps a second instance out with flock on a file in the locking directory. LockProcess builds
 * the directory, opens the file and passes the descriptor to LockFileNoBlock. The open descriptor
 * carries the lock, so the kernel drops it when the process ends, even after a crash, and a
 * leftover file does not block the next start.
 */
#include "runtime/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/gofmt.h"
#include "log/log.h"
#include "supervise/fatal.h"

namespace nv::runtime {
namespace {

// Creates dir and its parents; returns the directory that failed and the error.
Error MkdirAll(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    // Each pass takes a longer prefix: "/a/b" gives "" (skipped), "/a" and "/a/b", so parents are
    // made before children.
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    // EEXIST is accepted because parents usually exist. A plain file gives it too, which is why
    // the final path is checked with stat below.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", path, std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", dir);
  return Error();
}

}  // namespace

bool IsSupervisorChild() {
  const char* v = std::getenv("__NV_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [&] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

Error LockFileNoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error(std::strerror(errno));
  return Error();
}

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error e = MkdirAll(dir); !e.ok()) {
    supervise::Fatalf(1, "error creating locking directory (%s): %s", dir, e.message());
  }
  std::string path = dir + "/" + name;
  // O_CLOEXEC keeps an executed program from inheriting the descriptor, which would hold the lock
  // beyond the agent's life.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  if (Error e = LockFileNoBlock(fd); !e.ok()) {
    ::close(fd);
    return e;
  }
  // The descriptor is deliberately never closed: the lock lives as long as the process.
  return Error();
}

}  // namespace nv::runtime
