// The SQL digester: turns the text of one statement (or several separated by ";") into its
// digest, the text with literals replaced by "?", names lower-cased, whitespace collapsed,
// comments dropped and value lists collapsed, plus its verb, comment tags and whether it was
// cut at the length limit. A Digester owns reusable scratch buffers, so digesting allocates
// nothing for statements without comment tags once the buffers have grown. One Digester per
// thread or caller: an instance is not thread-safe; the settings it reads are (settings.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/settings.h"
#include "digest/tags.h"

namespace nv::digest {

// The result of one digest. Views point into the Digester and stay valid until its next call.
struct DigestView {
  std::string_view digest;
  std::string_view verb;
  std::span<const Tag> tags;
  bool truncated = false;
  std::string_view comments;  // collected comment text, "/* ... */"; empty unless collecting
};

class Digester {
 public:
  Digester();
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  // Digest with the global flags. delimiter_override: its first non-empty element replaces the
  // tag delimiters for this call (ignored when it is not a valid delimiters value).
  DigestView Digest(std::string_view text, std::span<const std::string> delimiter_override = {});

  // Digest with (global flags | set_bits) & ~clear_bits.
  DigestView TweakedDigest(std::string_view text, uint32_t set_bits, uint32_t clear_bits,
                           std::span<const std::string> delimiter_override = {});

  // Digest with exactly these flags.
  DigestView DigestWithFlags(std::string_view text, uint32_t flags,
                             std::span<const std::string> delimiter_override = {});

  struct Scratch;

 private:
  Scratch* scratch_;
};

}  // namespace nv::digest
