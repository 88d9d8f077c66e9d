// Process-wide sampling settings: the dynamic sample-text switch (flipped by the supervisor's
// signals), the whitelist of query identifiers whose sample text may be sent, and the
// settings StartRuntime derives from the sampling options. Thread-safe: the switch is atomic,
// the whitelist has a readers/writer lock; SamplingSettings is written once during start-up
// and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "analytics/pattern/pattern_filter.h"
#include "api/sg/client.h"
#include "core/result.h"

namespace re2 {
class RE2;
}

namespace nv::analytics::sampling {

// A boolean in one 32-bit atomic word, initially false.
class AtomicBool {
 public:
  // The current value.
  bool Get() const { return word_.load() != 0; }
  // Stores v and returns the previous value.
  bool Set(bool v) { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> word_{0};
};

// The dynamic sample-text switch: on while the supervisor has enabled full sample text.
AtomicBool& DynSampleText();

// Query identifiers whose sample text may be sent although sample text is disabled.
class SampleTextWhitelist {
 public:
  // Records the value for the identifier (write lock).
  void Set(uint64_t id, bool v);
  // The value recorded for the identifier; false when none is (read lock).
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, bool> ids_;
};

// The process-wide whitelist, filled from sample-text-whitelist at start-up.
SampleTextWhitelist& TheSampleTextWhitelist();

// A query identifier: exactly 16 characters are read as hexadecimal; any other text as
// decimal, and as hexadecimal when that fails or gives 0. The error is the number parser's
// (strconv.ParseUint: parsing "x": invalid syntax / value out of range).
Result<uint64_t> ParseQueryID(std::string_view text);

// Adds the identifiers of a list separated by ", " (a bare comma does not separate) to the
// whitelist. Stops at the first piece that does not parse and returns its error; the
// identifiers before it stay.
Error AddToSampleTextWhitelist(std::string_view list, SampleTextWhitelist& whitelist);

// The longest sample text the backend takes.
inline constexpr int64_t kMaxSampleLength = 63488;

// Brings both sample-length limits into 1..kMaxSampleLength (a value outside becomes the
// maximum) and raises the important limit to the normal one when it is smaller.
void ClampSampleLengths(int64_t& max_length, int64_t& max_important_length);

struct SamplingSettings {
  // query-comment-pattern is set; with no pattern any comment qualifies.
  bool comment_pattern_set = false;
  std::shared_ptr<const re2::RE2> comment_pattern;
  // The security gateway's queries service when security-gateway is in use.
  std::shared_ptr<api::sg::QueriesService> sg_queries;
  // The filter built from query-whitelist-pattern and query-blacklist-pattern.
  std::shared_ptr<const pattern::PatternFilter> pattern_filter;
};

// The settings StartRuntime wrote (all empty before).
const SamplingSettings& Sampling();
// Replaces the settings: StartRuntime, and tests before any reader starts.
void SetSampling(SamplingSettings settings);

}  // namespace nv::analytics::sampling
