#include "net/root_bundle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/panic.h"

namespace nv::net {

int CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int n = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
      if (sk_X509_INFO_value(infos, i)->x509) n++;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  return n;
}

const std::string& BuiltinRootBundle() {
  static const std::string bundle = [] {
    std::string pem(BuiltinRootBundlePem());
    if (CountPemCertificates(pem) == 0) throw Panic("invalid PEM");
    return pem;
  }();
  return bundle;
}

}  // namespace nv::net
