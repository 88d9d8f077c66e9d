// The query identifier of a digest: the first 8 bytes of its MD5, read big-endian. Hashing
// uses a context on the stack, so an identifier costs no allocation. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nv::digest {

// The 64-bit family identifier of a digest text.
uint64_t QueryId(std::string_view digest);

// The identifier as 16 lower-case hexadecimal digits.
std::string QueryIdHex(uint64_t id);

}  // namespace nv::digest
