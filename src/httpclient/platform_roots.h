#pragma once

#include <openssl/types.h>

#include <memory>
#include <vector>

namespace halvern::httpclient {

// The trusted roots that the operating system keeps outside OpenSSL's default paths: on Windows
// the ROOT certificates of the system certificate store, read once per process; elsewhere none
// (OpenSSL's default paths are the system's store there).
const std::vector<std::shared_ptr<X509>>& PlatformRoots();

// Adds PlatformRoots() to a store.
void AddPlatformRoots(X509_STORE* store);

}  // namespace halvern::httpclient
