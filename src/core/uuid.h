// Random identifiers (event ids): bytes from the operating system's cryptographic random
// source, written as lower-case hexadecimal. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace nv::uuid {

// `length` random bytes as 2 * length lower-case hexadecimal digits (no hyphens). Panics if
// the system's random source fails, which only a broken system does.
std::string Rand(size_t length = 16);

}  // namespace nv::uuid
