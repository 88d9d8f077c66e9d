#include "digest/query_id.h"

// The low-level MD5 interface hashes into a context on the stack: no allocation and no
// algorithm fetch per call, which the EVP interface costs. It is deprecated in OpenSSL 3 but
// still provided; the warning is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace nv::digest {

uint64_t QueryId(std::string_view digest) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, digest.data(), digest.size());
  MD5_Final(out, &ctx);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | out[i];
  return id;
}

std::string QueryIdHex(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; i--, id >>= 4) s[i] = kHex[id & 0xF];
  return s;
}

}  // namespace nv::digest
