/*
 * Hashes error texts and caches the known results in a static built on first call.
 */
#include "supervise/checksum.h"

#include "core/md5.h"

namespace nv::supervise {

uint64_t ErrorChecksum(std::string_view text) { return Md5Uint64BigEndian(text); }

const KnownErrorChecksums& ErrorChecksums() {
  // Keep the struct's field order: a swap would still compile.
  static const KnownErrorChecksums sums{
      ErrorChecksum("unknown prepared statement"),
      ErrorChecksum("login"),
      ErrorChecksum("malformed query"),
      ErrorChecksum(""),
  };
  return sums;
}

}  // namespace nv::supervise
