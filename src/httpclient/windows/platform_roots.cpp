// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "httpclient/platform_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace halvern::httpclient {
namespace {

// The machine's and the user's trusted roots, as Windows itself trusts them for TLS; a
// certificate OpenSSL cannot parse is skipped.
std::vector<std::shared_ptr<X509>> loadRootStore() {
  std::vector<std::shared_ptr<X509>> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      roots.emplace_back(x, &X509_free);
    }
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return roots;
}

}  // namespace

const std::vector<std::shared_ptr<X509>>& PlatformRoots() {
  static const std::vector<std::shared_ptr<X509>> kRoots = loadRootStore();
  return kRoots;
}

}  // namespace halvern::httpclient
