// The verb of a digest: its first lower-case word, skipping leading whitespace, parentheses
// and version comments. Pure function; thread-safe.
#pragma once

#include <string_view>

namespace nv::digest {

// The verb of digest as a view into it ("select" for "(select ...) union ..."); empty when
// the digest has none.
std::string_view GetVerb(std::string_view digest);

}  // namespace nv::digest
