/*
 * Turns two optional RE2 patterns into a filter and applies it to query texts. New compiles the
 * whitelist, then the blacklist, and stops at the first failure, so its callers get a filter only
 * when both are usable. An absent pattern travels as a null pointer, which the match step takes as
 * no restriction from that list.
 */
#include "analytics/pattern/pattern_filter.h"

#include <re2/re2.h>

#include <utility>

namespace nv::analytics::pattern {
namespace {

// Compiles a non-empty pattern; an empty one gives no expression. Errors carry prefix.
Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern, const char* prefix) {
  if (pattern.empty()) return std::shared_ptr<const re2::RE2>();
  RE2::Options options;
  // The message goes back in the returned error, so RE2 does not log it too.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return Error(prefix + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace

PatternFilter::PatternFilter(std::shared_ptr<const re2::RE2> whitelist,
                             std::shared_ptr<const re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

bool PatternFilter::CanSample(std::string_view text) const {
  // Passes the length along, so a NUL byte inside the text does not end the match early.
  const re2::StringPiece piece(text.data(), text.size());
  if (blacklist_ && RE2::PartialMatch(piece, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(piece, *whitelist_);
}

Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist) {
  auto white = Compile(whitelist, "Invalid whitelist pattern: ");
  if (!white) return white.error();
  auto black = Compile(blacklist, "Invalid blacklist pattern: ");
  if (!black) return black.error();
  return PatternFilter(std::move(white).value(), std::move(black).value());
}

}  // namespace nv::analytics::pattern
