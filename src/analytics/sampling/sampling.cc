/*
 * Parses query identifiers and holds the process-wide sampling state. AddToSampleTextWhitelist
 * cuts a list into pieces, has ParseQueryID read each one, and records it in the whitelist under
 * its write lock. The shared objects are function-local statics, built on first use. The settings
 * have no lock, so SetSampling must finish before other threads read them.
 */
#include "analytics/sampling/sampling.h"

#include <mutex>
#include <string>

#include "core/gofmt.h"

namespace nv::analytics::sampling {
namespace {

// An unsigned 64-bit number in base 10 or 16, digits only (no sign, prefix or separator).
// The first fault met from the left decides the error, as in the usual number parser.
Result<uint64_t> ParseUint(std::string_view text, unsigned base) {
  auto fail = [&](const char* why) {
    return Result<uint64_t>(Errorf("strconv.ParseUint: parsing %q: %s", std::string(text), why));
  };
  if (text.empty()) return fail("invalid syntax");
  constexpr uint64_t kMax = ~uint64_t{0};
  // The smallest n for which n * base overflows: 1844674407370955162 for base 10 and 2^60 for base
  // 16.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15; letters beyond
      // the base are rejected below.
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return fail("invalid syntax");
    }
    if (d >= base) return fail("invalid syntax");
    if (n >= cutoff) return fail("value out of range");
    n *= base;
    uint64_t next = n + d;
    // Unsigned addition wraps on overflow: for 18446744073709551616 the last step adds 6 to ...610
    // and gives 0, which is less than n.
    if (next < n) return fail("value out of range");
    n = next;
  }
  return n;
}

SamplingSettings& Settings() {
  static SamplingSettings settings;
  return settings;
}

}  // namespace

AtomicBool& DynSampleText() {
  static AtomicBool the_switch;
  return the_switch;
}

void SampleTextWhitelist::Set(uint64_t id, bool v) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ids_[id] = v;
}

bool SampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

SampleTextWhitelist& TheSampleTextWhitelist() {
  static SampleTextWhitelist whitelist;
  return whitelist;
}

Result<uint64_t> ParseQueryID(std::string_view text) {
  if (text.size() == 16) return ParseUint(text, 16);
  auto decimal = ParseUint(text, 10);
  // A decimal failure is discarded, so the error a caller sees comes from the hexadecimal attempt.
  if (decimal.has_value() && decimal.value() != 0) return decimal;
  return ParseUint(text, 16);
}

Error AddToSampleTextWhitelist(std::string_view list, SampleTextWhitelist& whitelist) {
  for (;;) {
    size_t cut = list.find(", ");
    // With no separator left, cut is npos and substr takes the whole rest. A trailing ", " leaves
    // an empty last piece, which fails to parse.
    auto id = ParseQueryID(list.substr(0, cut));
    if (!id) return id.error();
    whitelist.Set(id.value(), true);
    if (cut == std::string_view::npos) return Error();
    list.remove_prefix(cut + 2);
  }
}

const SamplingSettings& Sampling() { return Settings(); }

void SetSampling(SamplingSettings settings) { Settings() = std::move(settings); }

void ClampSampleLengths(int64_t& max_length, int64_t& max_important_length) {
  auto clamp = [](int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  clamp(max_length);
  clamp(max_important_length);
  // Runs after both clamps, so limits of 100 and 50 become 100 and 100, while 0 and 50 become
  // 63488 and 63488.
  if (max_important_length < max_length) max_important_length = max_length;
}

}  // namespace nv::analytics::sampling
