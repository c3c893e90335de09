#pragma once

#include <string>
#include <string_view>

#include "crypto/openssl_ptr.h"
#include "util/error.h"

namespace halvern::crypto {

// Base64 of the RSA PKCS#1 v1.5 SHA-256 signature of token under the private key text.
util::Result<std::string> SignToken(std::string_view token, std::string_view privateKey);

// Reads an RSA private key given as a PKCS#8 or PKCS#1 PEM block or as its bare Base64 body, broken
// over lines in any way. PKCS#8 is tried first; a PKCS#8 key of another kind is refused.
util::Result<EvpPkeyPtr> ParseRSAPrivateKey(std::string_view text);

}  // namespace halvern::crypto
