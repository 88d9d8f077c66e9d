// The kernel's TCP socket tables (<pid>/net/tcp and tcp6) and the listening sockets of a
// process: rows in the listening state whose inode is one of the process's socket
// descriptors. Reads straight from the process file system through a 256 KiB buffer per
// table. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::procinspect {

// One row of a socket table, reduced to what the inspection needs.
struct SocketRow {
  std::string local_address;  // hexadecimal "IP:port" as the kernel writes it
  std::string state;          // "0A" is listening
  std::string inode;          // decimal socket inode
};

// Decodes a socket-table address ("0100007F:1F90" gives "127.0.0.1:8080", 32 hexadecimal
// digits give "[v6]:port"). IPv4 is stored with its bytes reversed, IPv6 as four 4-byte
// groups each with its bytes reversed. None for any other length or a bad digit.
std::optional<std::string> ParseTcpAddress(std::string_view hex);

// The rows of one table file. Short lines are logged at WARN (a line of fewer than 3 fields
// that are all "0" is skipped silently); a file that cannot be opened is logged at DEBUG and
// gives no rows.
std::vector<SocketRow> ReadSocketTable(const std::string& path);

// A listening socket of a process.
struct ListeningSocket {
  std::string inode;
  std::string address;  // decoded "IP:port"
};

// The listening TCP sockets of `pid` (tcp, then tcp6) that belong to its open descriptors.
std::vector<ListeningSocket> ListeningSockets(std::string_view proc_root, int pid);

}  // namespace nv::procinspect
