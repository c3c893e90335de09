#include "crypto/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/test_keys.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

using testing::PemBody;
using testing::Rsa2048;

TEST(ParseRSAPrivateKeyTest, AcceptsPemBlocksAndBareBodiesInAnyLineLayout) {
  const auto& k = Rsa2048();
  const std::pair<const char*, std::string> forms[] = {
      {"PKCS#8 PEM", k.pkcs8},
      {"PKCS#1 PEM", k.pkcs1},
      {"PKCS#8 body on one line", PemBody(k.pkcs8, "")},
      {"PKCS#1 body, CRLF lines", PemBody(k.pkcs1, "\r\n")},
      {"PKCS#8 body, blanks and tabs", PemBody(k.pkcs8, " \t ")},
      {"PKCS#1 PEM with surrounding white space", "\n\n  " + k.pkcs1 + "\n\n"},
      {"PKCS#8 PEM on one line",
       "-----BEGIN PRIVATE KEY-----" + PemBody(k.pkcs8, "") + "-----END PRIVATE KEY-----"},
  };
  for (const auto& [name, text] : forms) {
    const auto key = ParseRSAPrivateKey(text);
    ASSERT_TRUE(key) << name << ": " << key.error().Text();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA) << name;
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048) << name;
  }
}

TEST(ParseRSAPrivateKeyTest, RefusesOtherKeysAndBrokenText) {
  EXPECT_EQ(ParseRSAPrivateKey(testing::EcPkcs8Pem()).error().Text(), "PKCS8 key is not RSA");

  const auto notBase64 =
      ParseRSAPrivateKey("-----BEGIN PRIVATE KEY-----\nnot*base64\n-----END PRIVATE KEY-----");
  EXPECT_TRUE(notBase64.error().Text().starts_with("decode base64 private key: illegal base64 data"))
      << notBase64.error().Text();

  // Other marker lines are not removed, so their text breaks the Base64.
  const std::string encrypted = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + PemBody(Rsa2048().pkcs8, "\n") +
                                "\n-----END ENCRYPTED PRIVATE KEY-----";
  EXPECT_TRUE(ParseRSAPrivateKey(encrypted).error().Text().starts_with("decode base64 private key: "));

  const auto garbage = ParseRSAPrivateKey(util::Base64Encode("definitely not DER"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Text().starts_with("parse private key (PKCS8: ")) << garbage.error().Text();
  EXPECT_NE(garbage.error().Text().find("; PKCS1: "), std::string::npos) << garbage.error().Text();

  // A valid key followed by extra bytes is not silently accepted.
  const std::string der = *util::Base64Decode(PemBody(Rsa2048().pkcs8, ""));
  EXPECT_FALSE(ParseRSAPrivateKey(util::Base64Encode(der + "xx")));
  EXPECT_FALSE(ParseRSAPrivateKey(util::Base64Encode(der.substr(0, der.size() / 2))));
  EXPECT_FALSE(ParseRSAPrivateKey(""));
}

TEST(SignTokenTest, SignsDeterministicallyWithEitherKeyForm) {
  const auto a = SignToken("token-123", Rsa2048().pkcs8);
  const auto b = SignToken("token-123", PemBody(Rsa2048().pkcs1, "\n"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 344u);
  EXPECT_EQ(util::Base64Decode(*a)->size(), 256u);
  // PKCS#1 v1.5 is deterministic: the same key in both encodings gives the same signature.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, SignToken("token-124", Rsa2048().pkcs8).value());
}

TEST(SignTokenTest, KeyErrorsPassThroughUnchanged) {
  EXPECT_EQ(SignToken("t", testing::EcPkcs8Pem()).error().Text(), "PKCS8 key is not RSA");
  EXPECT_TRUE(SignToken("t", "%%%").error().Text().starts_with("decode base64 private key: "));
}

}  // namespace
}  // namespace halvern::crypto
