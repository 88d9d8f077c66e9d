/*
 * Computes MD5 through OpenSSL's EVP interface, with the integer and hexadecimal forms derived
 * from the digest that Md5 returns. The algorithm handle is shared by all threads, while each
 * thread reuses its own context.
 */
#include "core/md5.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/panic.h"

namespace nv {
namespace {

// Fetching the algorithm once and reusing a context per thread halves the cost of a digest.
const EVP_MD* Md5Algorithm() {
  // Kept until the process ends. A failed fetch is kept as well, so every later Md5 call throws.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
  return ctx.get();
}

}  // namespace

Md5Digest Md5(std::string_view bytes) {
  const EVP_MD* md = Md5Algorithm();
  EVP_MD_CTX* ctx = ThreadContext();
  Md5Digest out{};
  unsigned int n = 0;
  // Init restarts the reused context, discarding what an earlier call left in it.
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) {
    throw Panic("md5: digest unavailable");
  }
  return out;
}

uint64_t Md5Uint64BigEndian(std::string_view text) {
  Md5Digest d = Md5(text);
  uint64_t v = 0;
  // Shifting puts d[0] in the top byte whatever the host's byte order.
  for (int i = 0; i < 8; i++) v = (v << 8) | d[i];
  return v;
}

std::string Md5Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  Md5Digest d = Md5(bytes);
  std::string out;
  out.reserve(32);
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace nv
