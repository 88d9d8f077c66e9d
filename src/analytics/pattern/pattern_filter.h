// Sample-text pattern filter: an optional whitelist and blacklist of RE2 patterns that
// decide whether a query text may be sent as a sample.
// Immutable once built; CanSample is safe to call from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace nv::analytics::pattern {

class PatternFilter {
 public:
  PatternFilter(std::shared_ptr<const re2::RE2> whitelist,
                std::shared_ptr<const re2::RE2> blacklist);

  // False when the blacklist is set and matches anywhere in text; otherwise true when there
  // is no whitelist or the whitelist matches anywhere in text.
  bool CanSample(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> whitelist_;
  std::shared_ptr<const re2::RE2> blacklist_;
};

// Compiles each non-empty pattern. A pattern that does not compile gives
// "Invalid whitelist pattern: " or "Invalid blacklist pattern: " followed by the
// compiler's message.
Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace nv::analytics::pattern
