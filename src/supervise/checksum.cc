#include "supervise/checksum.h"

#include <openssl/evp.h>

#include "core/panic.h"

namespace nv::supervise {

uint64_t ErrorChecksum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len < 8) {
    throw Panic("ErrorChecksum: MD5 unavailable");
  }
  uint64_t sum = 0;
  for (int i = 0; i < 8; i++) sum = (sum << 8) | digest[i];
  return sum;
}

const KnownErrorChecksums& ErrorChecksums() {
  static const KnownErrorChecksums sums{
      ErrorChecksum("unknown prepared statement"),
      ErrorChecksum("login"),
      ErrorChecksum("malformed query"),
      ErrorChecksum(""),
  };
  return sums;
}

}  // namespace nv::supervise
