// Address helpers: turn host-and-port texts into IP addresses and canonical bind strings
// ("1.2.3.4:3306", "[::1]:3306"), with or without a name lookup.
// Pure functions apart from GetOrResolveBindStr, which blocks on DNS; all are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::net {

// An IP address: 4 bytes for IPv4 (also for IPv4-mapped IPv6), else 16 bytes.
using IP = std::vector<uint8_t>;

// Parses an address, optionally in square brackets. Texts of one character or less, an
// opening bracket without a closing one, and anything that is not an address give none.
std::optional<IP> GetIP(std::string_view text);

// The canonical text of GetIP(text) ("10.0.0.1", "2001:db8::1"), or an empty text.
std::string GetIPStr(std::string_view text);

// The canonical text of an address of 4 or 16 bytes; empty for any other length.
std::string IPString(const IP& ip);

// A bind string ("a.b.c.d:port" or "[v6]:port") for an address and port in one of the
// accepted forms ("[v6]:p", "a.b.c.d:p", "0:p" meaning every local address, "v6:p"), or an
// empty text.
std::string GetBindStr(std::string_view text);

// Splits "host:port" (the host optionally in brackets). Gives ("", 0) for anything malformed:
// a space, ",", "@" or "!", no port, a port outside 0..65535, an empty host or stray brackets.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// GetBindStr(text) when that gives a bind string; else looks the host up (blocking) and
// gives one bind string per address found, in the resolver's order without duplicates.
// Empty when nothing resolves.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Parses a decimal port 0..65535 (digits only).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace nv::net
