#include "crypto/pem.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "crypto/test_keys.h"

namespace halvern::crypto {
namespace {

std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(ParsePEMCertificatesTest, ReadsCertificatesInOrderSkippingOtherBlocksAndJunk) {
  const std::string pem = "junk before\n" + testing::EcPkcs8Pem() + "some notes between blocks\n" +
                          testing::SelfSignedCertPem("first") + "\r\n\t\n" +
                          testing::SelfSignedCertPem("second") + "trailing junk";
  const auto certs = ParsePEMCertificates(pem);
  ASSERT_TRUE(certs) << certs.error().Text();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(commonName((*certs)[0].get()), "first");
  EXPECT_EQ(commonName((*certs)[1].get()), "second");
}

TEST(ParsePEMCertificatesTest, NoCertificateBlocksIsAnError) {
  for (const std::string& pem : {std::string(), std::string("just text"), testing::EcPkcs8Pem(),
                                 std::string("-----BEGIN CERTIFICATE-----\nMIIB\n")}) {
    const auto certs = ParsePEMCertificates(pem);
    ASSERT_FALSE(certs) << pem;
    EXPECT_EQ(certs.error().Text(), "no certificates found in PEM data");
  }
}

TEST(ParsePEMCertificatesTest, ABrokenCertificateFailsTheWholeRead) {
  const std::string good = testing::SelfSignedCertPem("good");
  const std::string notDer = "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n";
  const auto certs = ParsePEMCertificates(good + notDer);
  ASSERT_FALSE(certs);
  EXPECT_TRUE(certs.error().Text().starts_with("parse certificate: ")) << certs.error().Text();

  const std::string notBase64 = "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(ParsePEMCertificates(notBase64 + good)
                  .error()
                  .Text()
                  .starts_with("parse certificate: decode base64: "));
}

}  // namespace
}  // namespace halvern::crypto
