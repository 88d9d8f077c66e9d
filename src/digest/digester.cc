/*
 * Prepares the scratch state for a call, lets a Normalizer write the digest into the scratch
 * buffer, and returns views of the result. The other entry points only compute flags and end in
 * DigestWithFlags. As the buffer, tags and comments are reused, each call invalidates the views
 * from the one before.
 */
#include "digest/digester.h"

#include <algorithm>

#include "digest/normalizer.h"

namespace nv::digest {

using internal::CallResult;
using internal::kMarkerSlack;
using internal::Normalizer;

Digester::Digester() : scratch_(new Scratch) {}
Digester::~Digester() { delete scratch_; }

DigestView Digester::Digest(std::string_view text, std::span<const std::string> override) {
  return DigestWithFlags(text, GlobalFlags(), override);
}

DigestView Digester::TweakedDigest(std::string_view text, uint32_t set_bits, uint32_t clear_bits,
                                   std::span<const std::string> override) {
  // Clearing is applied last, so a bit in both masks ends up off.
  return DigestWithFlags(text, (GlobalFlags() | set_bits) & ~clear_bits, override);
}

DigestView Digester::DigestWithFlags(std::string_view text, uint32_t flags,
                                     std::span<const std::string> override) {
  Scratch& s = *scratch_;
  s.tags.clear();
  s.comments.clear();
  s.parens.clear();
  s.group_ends.clear();
  s.segments.clear();
  if (text.empty()) return DigestView{};
  const size_t need = text.size() + kMarkerSlack;
  if (s.capacity < need) {
    // At least doubling keeps reallocations rare as texts grow; the old content is not copied,
    // since it belongs to the previous call.
    s.capacity = std::max(need, 2 * s.capacity);
    s.buf.reset(new char[s.capacity]);
  }
  s.source = text;
  s.copied = 0;

  const DelimitersType* delimiters = &TagDelimiters();
  DelimitersType overridden;
  for (const std::string& d : override) {
    if (d.empty()) continue;
    // The break ends the search at the first non-empty element even if it is invalid; the
    // configured delimiters then stay in use.
    if (overridden.Set(d).ok()) delimiters = &overridden;
    break;
  }
  s.separators = delimiters->GetSeparator();
  s.splits = delimiters->GetSplit();

  Normalizer normalizer(s, flags);
  CallResult r = normalizer.Call(0, text.size(), false, 0);
  if (!s.comments.empty()) s.comments.append("*/");
  DigestView v;
  v.digest = std::string_view(s.buf.get(), r.digest_end);
  v.verb = r.verb;
  v.tags = s.tags;
  v.truncated = r.truncated;
  v.comments = s.comments;
  return v;
}

}  // namespace nv::digest
