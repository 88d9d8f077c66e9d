// libFuzzer target for the digester. The first input byte picks the flags and settings,
// the rest is the statement text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "digest/digester.h"
#include "digest/settings.h"

namespace nv::digest {
namespace {

void ApplySettings(uint8_t mode) {
  SetMaxDigestLength(mode & 0x20 ? 32 : kDefaultMaxDigestLength);
  IgnoreError(SetColumnStripRegexp(mode & 0x10 ? "." : ""), "both patterns are valid");
  SetStopwords(mode & 0x40 ? std::vector<std::string>{"from", "t"} : std::vector<std::string>{});
  // "*" is refused and leaves the setting as it was: that path is fuzzed too.
  IgnoreError(SetPreserveLiteralRegexp(mode & 0x80 ? ((mode & 0x8) ? "*" : "[a-z]+_") : ""),
              "a refused pattern changes nothing");
}

}  // namespace
}  // namespace nv::digest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::digest;
  static Digester digester;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ApplySettings(mode);
  uint32_t flags = 0;
  if (mode & 0x1) flags |= kFlagMySQL;
  if (mode & 0x2) flags |= kFlagKeepHexInNames;
  if (mode & 0x4) flags |= kFlagNoLengthLimit;
  if (mode & 0x8) flags |= kFlagCollectComments;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  DigestView v = digester.DigestWithFlags(text, flags);
  // The digest never grows past the text by more than one marker, and is plain ASCII.
  if (v.digest.size() > text.size() + 10) std::abort();
  for (char c : v.digest)
    if (static_cast<unsigned char>(c) > 126) std::abort();
  // The verb is taken before the stopword cut, so it may run past the digest, never past
  // the text.
  if (v.verb.size() > text.size()) std::abort();
  return 0;
}
