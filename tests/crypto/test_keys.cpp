#include "crypto/test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace halvern::crypto::testing {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n);
}

template <typename Write>
std::string pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!write(bio.get())) throw std::runtime_error("PEM write failed");
  return drain(bio.get());
}

}  // namespace

const RsaKeyPem& Rsa2048() {
  static const RsaKeyPem kKeys = [] {
    Pkey key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) throw std::runtime_error("RSA generation failed");
    RsaKeyPem k;
    k.pkcs8 = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    k.pkcs1 = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    k.publicKey = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()) == 1; });
    return k;
  }();
  return kKeys;
}

std::string EcPkcs8Pem() {
  Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC generation failed");
  return pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

std::string SelfSignedCertPem(const std::string& commonName) {
  Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
}

std::string PemBody(const std::string& pemText, const std::string& separator) {
  std::istringstream in(pemText);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("-----")) continue;
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

}  // namespace halvern::crypto::testing
