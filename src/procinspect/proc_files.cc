/*
 * Reads links, files and namespace inodes through direct system calls. Link and file failures come
 * back as text naming the operation, path and reason, while inode failures come back as 0. The
 * text helpers at the end handle ASCII without regard to locale, and LocalHostNames uses two of
 * them to bring the machine's name into the form of its fixed entries.
 */
#include "procinspect/proc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nv::procinspect {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

Result<std::string> Readlink(const std::string& path) {
  std::vector<char> buf(128);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error("readlink " + path + ": " + ErrnoText(errno));
    // A target that fills the buffer may have been cut short: try again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      // readlink writes no terminating NUL, so the length has to come from n.
      std::string target(buf.data(), static_cast<size_t>(n));
      if (auto nul = target.find('\0'); nul != std::string::npos) target.resize(nul);
      return target;
    }
    // A 128-byte target fills the first buffer exactly and is read again with 256 bytes; a
    // 300-byte one ends up with 512.
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string PidDir(std::string_view proc_root, int pid) {
  std::string dir(proc_root);
  dir += '/';
  dir += std::to_string(pid);
  return dir;
}

uint64_t NetNamespaceInode(std::string_view proc_root, int pid) {
  struct stat st {};
  std::string path = PidDir(proc_root, pid) + "/ns/net";
  // stat follows links, so the type tested next is that of the final target; a directory there
  // gives 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

uint64_t ThreadNetNamespaceInode() {
  struct stat st {};
  // setns moves a single thread, so /proc/self, which describes the main thread, could name a
  // different namespace.
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

std::set<std::string> LocalHostNames(std::string_view machine_host_name) {
  std::set<std::string> names = {"",
                                 "localhost",
                                 "localhost.localdomain",
                                 "127.0.0.1",
                                 "localhost6",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback",
                                 "ip6-localnet",
                                 "ip6-mcastprefix",
                                 "ip6-allnodes",
                                 "ip6-allrouters"};
  // A blank machine name trims to "", which is already in the set, so it adds nothing.
  names.insert(ToLower(TrimSpace(machine_host_name)));
  return names;
}

std::set<std::string> MachineLocalHostNames() {
  char buf[256] = {};
  // Passing one byte less keeps the last zero byte in place even if the name is cut short. On
  // failure the empty name leaves just the fixed entries.
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return LocalHostNames(buf);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace nv::procinspect
