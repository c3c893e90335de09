#include "httpclient/platform_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace halvern::httpclient {

void AddPlatformRoots(X509_STORE* store) {
  for (const auto& cert : PlatformRoots()) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
}

}  // namespace halvern::httpclient
