#pragma once

#include <string>

namespace halvern::crypto::testing {

// Throw-away key material made with OpenSSL at test time.
struct RsaKeyPem {
  std::string pkcs8;      // "-----BEGIN PRIVATE KEY-----" block
  std::string pkcs1;      // "-----BEGIN RSA PRIVATE KEY-----" block
  std::string publicKey;  // "-----BEGIN PUBLIC KEY-----" block
};

// One 2048-bit key per test process (generation is slow).
const RsaKeyPem& Rsa2048();
// A PKCS#8 block holding a P-256 key.
std::string EcPkcs8Pem();
// A self-signed certificate as a PEM block, with the given common name.
std::string SelfSignedCertPem(const std::string& commonName);

// The Base64 body of a PEM block: marker lines dropped, lines joined with the given separator.
std::string PemBody(const std::string& pem, const std::string& separator);

}  // namespace halvern::crypto::testing
