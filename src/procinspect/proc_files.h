// Small readers for the Linux process file system: whole files, symbolic links, the network
// namespace inode of a process, and the set of names that mean this host.
// Every function takes the root of the process file system ("/proc" outside tests).
// Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::procinspect {

// The target of the symbolic link at `path`. The read buffer starts at 128 bytes and doubles
// until the target fits; the target ends at its first NUL byte. The error reads
// "readlink <path>: <reason>".
Result<std::string> Readlink(const std::string& path);

// The whole contents of a file (files under /proc report size 0, so it reads to the end).
// The error reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// "<proc_root>/<pid>".
std::string PidDir(std::string_view proc_root, int pid);

// The inode of the network namespace of `pid` (stat of <proc_root>/<pid>/ns/net, following
// links): its inode when it is a regular file or a symbolic link, otherwise or on error 0.
uint64_t NetNamespaceInode(std::string_view proc_root, int pid);

// The inode of the calling thread's own network namespace (/proc/thread-self/ns/net); 0 on
// error.
uint64_t ThreadNetNamespaceInode();

// The names that mean this host: "", "localhost", "localhost.localdomain", "127.0.0.1",
// "localhost6", "localhost6.localdomain6", the "ip6-" names, and `machine_host_name`
// trimmed and lower-cased.
std::set<std::string> LocalHostNames(std::string_view machine_host_name);

// LocalHostNames of this machine's host name (gethostname).
std::set<std::string> MachineLocalHostNames();

// Text without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Lower-cased copy (ASCII).
std::string ToLower(std::string_view s);

// True when `s` is non-empty and every character is a hexadecimal digit.
bool IsHex(std::string_view s);

}  // namespace nv::procinspect
