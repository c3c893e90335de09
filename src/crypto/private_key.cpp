#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string>

#include "crypto/openssl_error.h"
#include "crypto/signer.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

constexpr std::array<std::string_view, 4> kKeyMarkers = {
    "-----BEGIN PRIVATE KEY-----",
    "-----END PRIVATE KEY-----",
    "-----BEGIN RSA PRIVATE KEY-----",
    "-----END RSA PRIVATE KEY-----",
};

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The Base64 body of the key: the two private-key marker pairs and all white space removed, so a
// key may arrive as a PEM block, as its bare body, or broken over lines in any way.
std::string keyBody(std::string_view text) {
  std::string s(text);
  for (const auto marker : kKeyMarkers) {
    for (auto pos = s.find(marker); pos != std::string::npos; pos = s.find(marker, pos))
      s.erase(pos, marker.size());
  }
  std::erase_if(
      s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
  return s;
}

util::Result<EvpPkeyPtr> parsePkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return util::Fail(OpenSSLError());
  if (p != end) return util::Fail("trailing data");
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return util::Fail(OpenSSLError());
  return key;
}

util::Result<EvpPkeyPtr> parsePkcs1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return util::Fail(OpenSSLError());
  if (p != end) return util::Fail("trailing data");
  return key;
}

}  // namespace

util::Result<EvpPkeyPtr> ParseRSAPrivateKey(std::string_view text) {
  auto der = util::Base64Decode(keyBody(text));
  if (!der) return util::Wrap("decode base64 private key", der.error());

  auto pkcs8 = parsePkcs8(*der);
  if (pkcs8) {
    OPENSSL_cleanse(der->data(), der->size());
    if (EVP_PKEY_get_base_id(pkcs8->get()) != EVP_PKEY_RSA) return util::Fail("PKCS8 key is not RSA");
    return std::move(*pkcs8);
  }
  auto pkcs1 = parsePkcs1(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (pkcs1) return std::move(*pkcs1);
  return util::Fail("parse private key (PKCS8: " + pkcs8.error().Text() + "; PKCS1: " + pkcs1.error().Text() +
                    ")");
}

}  // namespace halvern::crypto
