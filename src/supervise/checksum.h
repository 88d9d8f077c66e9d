// Error checksums: the first 8 bytes of the MD5 digest of an error text, read big-endian.
// The query error filter compares them. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace nv::supervise {

uint64_t ErrorChecksum(std::string_view text);

// Checksums of the error texts the runtime knows, computed once.
struct KnownErrorChecksums {
  uint64_t unknown_prepared_statement;  // "unknown prepared statement"
  uint64_t login;                       // "login"
  uint64_t malformed_query;             // "malformed query"
  uint64_t empty;                       // ""
};
const KnownErrorChecksums& ErrorChecksums();

}  // namespace nv::supervise
