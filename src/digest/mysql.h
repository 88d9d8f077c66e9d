// Entry points of the MySQL-dialect digester for callers that want owned results: each call
// uses a per-thread Digester and copies the results out. Hot paths that can keep a Digester
// of their own should use it directly (digester.h) and avoid the copies. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digester.h"

namespace nv::digest {

struct DigestResult {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  bool truncated = false;
  std::string comments;  // collected comment text; empty unless kFlagCollectComments is set
};

// Digest of text with the global flags.
DigestResult Digest(std::string_view text, std::span<const std::string> delimiter_override = {});

// Digest of text with (global flags | set_bits) & ~clear_bits.
DigestResult TweakedDigest(std::string_view text, uint32_t set_bits, uint32_t clear_bits,
                           std::span<const std::string> delimiter_override = {});

}  // namespace nv::digest
