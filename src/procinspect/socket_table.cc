/*
 * Finds the TCP sockets a process listens on by joining two sources on the socket inode: the
 * net/tcp and net/tcp6 tables, and the links in the process's fd directory. The tables cover the
 * whole network namespace, so it is the descriptor links that tie a socket to this process.
 * ListeningSockets keeps the listening rows, walks the descriptors and turns each matching local
 * address into text with ParseTcpAddress. Entries that cannot be read or parsed are skipped, so a
 * result may be partial or empty.
 */
#include "procinspect/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "procinspect/proc_files.h"

namespace nv::procinspect {
namespace {

constexpr size_t kTableBufferSize = 256 * 1024;
// Positions count from zero after splitting at white space. They do not follow the header's
// columns, because tx_queue:rx_queue and tr:tm->when are each printed as one field.
constexpr size_t kInodeField = 9;
constexpr size_t kStateField = 3;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at runs of white space into `fields` (views into `line`), reusing its storage.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    // After trailing white space no characters are left, and without this test an empty field
    // would be added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

// Calls fn for every line of the file (without its newline), reading through one buffer of
// kTableBufferSize bytes. Returns the open error, if any.
template <class Fn>
Error ForEachLine(const std::string& path, Fn&& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<char[]> buf(new char[kTableBufferSize]);  // no need to zero it
  // Holds the beginning of a line cut off by the end of a chunk until a later read brings its
  // newline.
  std::string partial;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kTableBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (partial.empty()) {
        // The view points into the read buffer, which the next read overwrites, so fn has to copy
        // whatever it keeps.
        fn(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        fn(std::string_view(partial));
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    partial.append(chunk);
  }
  ::close(fd);
  // The last line may lack a newline and would otherwise be dropped.
  if (!partial.empty()) fn(std::string_view(partial));
  return Error();
}

// An empty list counts as all zeros, which lets blank lines through without a warning.
bool AllZeros(const std::vector<std::string_view>& fields) {
  for (const auto& f : fields) {
    if (f != "0") return false;
  }
  return true;
}

// The number in "socket:[N]" at the start of a descriptor's link target.
std::optional<std::string> SocketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  // "socket:[901]" gives 901, while "socket:[]", "socket:[9" and "socket:[9x]" are all rejected.
  size_t digits = target.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || target[digits] != ']') return std::nullopt;
  return std::string(target.substr(0, digits));
}

}  // namespace

std::optional<std::string> ParseTcpAddress(std::string_view hex) {
  size_t colon = hex.find(':');
  if (colon == std::string_view::npos || hex.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view ip_hex = hex.substr(0, colon);
  std::string_view port_hex = hex.substr(colon + 1);
  if (port_hex.empty()) return std::nullopt;
  unsigned port = 0;
  for (char c : port_hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port * 16 + static_cast<unsigned>(d);
    // Checked after every digit, so a long run of digits is rejected before the number can
    // overflow.
    if (port > 0xFFFF) return std::nullopt;
  }
  if (ip_hex.size() != 8 && ip_hex.size() != 32) return std::nullopt;
  net::IP ip(ip_hex.size() / 2);
  for (size_t i = 0; i < ip.size(); i++) {
    int hi = HexDigit(ip_hex[2 * i]), lo = HexDigit(ip_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The kernel prints each 32-bit word in host (little-endian) order: reverse the bytes
    // within every group of four.
    size_t group = i / 4 * 4, within = i % 4;
    // For 0100007F, the first pair 01 goes to ip[3] and the last pair 7F to ip[0], giving
    // 127.0.0.1.
    ip[group + 3 - within] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::string text = net::IPString(ip);
  // IPv4-mapped addresses print in dotted form and, like IPv4, without brackets.
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text + ":" + std::to_string(port);
}

std::vector<SocketRow> ReadSocketTable(const std::string& path) {
  std::vector<SocketRow> rows;
  std::string header;
  int line_number = 0;
  std::vector<std::string_view> fields;
  Error err = ForEachLine(path, [&](std::string_view line) {
    line_number++;
    if (line_number == 1) {
      // Copied because the view ends with this call; the text is used only in the warning below.
      header = std::string(line);
      return;
    }
    SplitFields(line, fields);
    // The inode is the tenth field, so a usable row has at least ten; further fields are ignored.
    if (fields.size() > kInodeField) {
      rows.push_back(SocketRow{std::string(fields[1]), std::string(fields[kStateField]),
                               std::string(fields[kInodeField])});
      return;
    }
    if (fields.size() < 3 && AllZeros(fields)) return;
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, line_number, line,
               fields, header,
               Errorf("expected more than %d fields, got %d", kInodeField, fields.size()));
  });
  // A table that cannot be opened counts as empty, so one missing table does not hide the sockets
  // in the other.
  if (!err.ok()) log::Debugln("Warning: unable to open", path, ":", err);
  return rows;
}

std::vector<ListeningSocket> ListeningSockets(std::string_view proc_root, int pid) {
  std::string dir = PidDir(proc_root, pid);
  std::unordered_multimap<std::string, const SocketRow*> listening;
  std::vector<SocketRow> rows = ReadSocketTable(dir + "/net/tcp");
  std::vector<SocketRow> rows6 = ReadSocketTable(dir + "/net/tcp6");
  // Both tables are merged before the map is filled: it stores pointers into rows, and growing the
  // vector later could leave them dangling.
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()),
              std::make_move_iterator(rows6.end()));
  for (const SocketRow& row : rows) {
    if (row.state == "0A") listening.emplace(row.inode, &row);
  }

  std::vector<ListeningSocket> out;
  std::unordered_set<std::string> seen;  // a duplicated descriptor names the same socket
  std::string fd_dir = dir + "/fd/";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) {
    log::Warnf("%s", Sprint("Error opening ", fd_dir, ":",
                            Error("open " + fd_dir + ": " + std::strerror(errno))));
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    auto target = Readlink(fd_dir + std::string(name));
    // A descriptor can be closed between listing and reading it, so a failed link is skipped.
    if (!target) continue;
    auto inode = SocketInode(*target);
    if (!inode || seen.contains(*inode)) continue;
    // Recorded before the lookup, so a duplicate of a socket that is not listening is skipped
    // early as well.
    seen.insert(*inode);
    auto [first, last] = listening.equal_range(*inode);
    size_t matches = static_cast<size_t>(std::distance(first, last));
    if (matches == 0) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, matches, *inode);
    // With several listening rows for one inode there is no telling which address applies, so none
    // is reported.
    if (matches != 1) continue;
    auto address = ParseTcpAddress(first->second->local_address);
    if (!address) {
      log::Debugf("GLS error parsing TCP address: %v",
                  Error("invalid TCP address " + first->second->local_address));
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, *inode, *address);
    out.push_back(ListeningSocket{*inode, *address});
  }
  ::closedir(d);
  return out;
}

}  // namespace nv::procinspect
