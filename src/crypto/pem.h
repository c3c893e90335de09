#pragma once

#include <string_view>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "util/error.h"

namespace halvern::crypto {

// The CERTIFICATE blocks of PEM text in their order; other blocks and text between blocks are
// skipped. A certificate that does not parse fails the whole call.
util::Result<std::vector<X509Ptr>> ParsePEMCertificates(std::string_view pem);

}  // namespace halvern::crypto
