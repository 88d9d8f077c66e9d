/*
 * Converts between clock time and 32-bit second stamps, and spreads stamps over a window by
 * hashing, so that equal inputs give equal results.
 */
#include "core/ts.h"

#include <chrono>
#include <string_view>

#include "core/md5.h"
#include "core/panic.h"

namespace nv::ts {

Ts Now(const Clock& clock) {
  // Floor rounds down even before the epoch: -0.5 s becomes -1, which the casts turn into
  // 0xFFFFFFFF.
  auto secs = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

::nv::Time Time(Ts t) { return ::nv::Time(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t salt) {
  if (n == 0) throw Panic("ts: RandomlyWithinNext needs a positive n");
  uint32_t x = t + salt;  // wraps, as 32-bit arithmetic does
  // Shifts fix the byte order, so the hash is the same on every host.
  const char bytes[4] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16),
                         static_cast<char>(x >> 8), static_cast<char>(x)};
  Md5Digest d = Md5(std::string_view(bytes, 4));
  uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  // The sum may wrap too: 0xFFFFFFF0 plus an offset of 39 gives 23.
  return t + r % n;
}

}  // namespace nv::ts
