// MD5 digests, for identifiers derived from texts (query families, salts, spreading of
// times). Not for security. Thread-safe: each thread uses its own digest context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv {

using Md5Digest = std::array<uint8_t, 16>;

// The 16-byte MD5 digest of the bytes.
Md5Digest Md5(std::string_view bytes);

// The first 8 bytes of the MD5 digest of the text, read high byte first.
uint64_t Md5Uint64BigEndian(std::string_view text);

// The digest as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace nv
