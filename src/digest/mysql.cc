/*
 * Wraps the digester for callers that keep results: both entry points run the calling thread's
 * Digester, created on that thread's first call, and pass the returned view through Own, which
 * copies it before the thread can start another digest.
 */
#include "digest/mysql.h"

namespace nv::digest {

namespace {

DigestResult Own(const DigestView& v) {
  DigestResult r;
  r.digest.assign(v.digest);
  r.verb.assign(v.verb);
  r.tags.assign(v.tags.begin(), v.tags.end());
  r.truncated = v.truncated;
  r.comments.assign(v.comments);
  return r;
}

Digester& ThreadDigester() {
  thread_local Digester digester;
  return digester;
}

}  // namespace

DigestResult Digest(std::string_view text, std::span<const std::string> delimiter_override) {
  return Own(ThreadDigester().Digest(text, delimiter_override));
}

DigestResult TweakedDigest(std::string_view text, uint32_t set_bits, uint32_t clear_bits,
                           std::span<const std::string> delimiter_override) {
  return Own(ThreadDigester().TweakedDigest(text, set_bits, clear_bits, delimiter_override));
}

}  // namespace nv::digest
