#include "digest/query_id.h"

#include <openssl/evp.h>

#include <memory>

#include "core/panic.h"

namespace nv::digest {

namespace {

EVP_MD* Md5() {
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

uint64_t QueryId(std::string_view digest) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (Md5() == nullptr || !ctx || !EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) ||
      !EVP_DigestUpdate(ctx.get(), digest.data(), digest.size()) ||
      !EVP_DigestFinal_ex(ctx.get(), out, &n) || n < 8) {
    throw Panic("MD5 is not available");
  }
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
