// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "windows/test_dir.h"
#include "windows/tls_server.h"

namespace halvern::testing {
namespace {

using ::testing::HasSubstr;

// The machine's ROOT store, which every user's view of the trusted roots includes.
class RootStoreEntry {
 public:
  // Does not throw: if the store cannot be opened, or the certificate cannot be added or
  // committed, Added() stays false and the test has to check it.
  explicit RootStoreEntry(const std::string& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) return;
    // CERT_STORE_ADD_NEW fails when the certificate is already in the store, so the destructor
    // deletes only an entry that this object made.
    added_ =
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &cert_) != FALSE;
    // Written at once for the other processes to see (wine writes the registry store lazily).
    added_ = added_ && CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  }
  ~RootStoreEntry() {
    // Tests cert_ and not added_, so that a certificate which was added but failed to commit is
    // removed too. It has to go before the store is closed.
    if (cert_ != nullptr) CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  RootStoreEntry(const RootStoreEntry&) = delete;
  RootStoreEntry& operator=(const RootStoreEntry&) = delete;
  bool Added() const { return added_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  bool added_ = false;
};

class SystemStoreTrustTest : public ::testing::Test {
 protected:
  platform::ProcessResult probe(std::vector<std::string> args) {
    auto probe = (ExecutableDir() / "halvern_trust_probe.exe").string();
    return platform::RunProcess(util::Context::Background(), {probe, std::move(args), {}});
  }
  std::vector<std::string> https(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"https", "https://127.0.0.1:" + std::to_string(server_.Port()) + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> mqtt(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"mqtt", "127.0.0.1", std::to_string(server_.Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Has to stay above server_, whose initialiser signs with it: members are initialised in the
  // order of declaration. GoogleTest builds a new fixture for each test, so each has its own CA.
  KeyAndCert ca_ = MintCertificate("Halvern Store Test CA", nullptr);
  TlsServer server_{MintCertificate("127.0.0.1", &ca_)};
  TestDir dir_;
};

TEST_F(SystemStoreTrustTest, CertificateOfAnUnknownCAIsRefused) {
  for (const auto& args : {https(), mqtt()}) {
    auto result = probe(args);
    EXPECT_EQ(result.exitCode, 1) << args[0] << ": " << result.stdOut << result.stdErr;
    // The probe also exits with 1 when it cannot connect at all; the word in its error ties the
    // failure to the certificate.
    EXPECT_THAT(result.stdErr, HasSubstr("certificate")) << args[0];
  }
}

TEST_F(SystemStoreTrustTest, RootAddedToTheWindowsStoreIsTrustedByHttpsAndMqtt) {
  // Lives to the end of the test, so the root is taken out again even when an assertion returns
  // early.
  RootStoreEntry entry(CertificateDER(ca_.cert.get()));
  ASSERT_TRUE(entry.Added()) << "could not add the CA to the ROOT store";
  for (const auto& args : {https(), mqtt()}) {
    auto result = probe(args);
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.stdErr;
  }
}

TEST_F(SystemStoreTrustTest, CAFileIsTrustedBesideTheStore) {
  const auto caFile = dir_.Path() / "ca.pem";
  // The CA is not added to the store here, so acceptance has to come from the file.
  WriteText(caFile, CertificatePEM(ca_.cert.get()));
  for (const auto& args : {https({caFile.string()}), mqtt({caFile.string()})}) {
    auto result = probe(args);
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.stdErr;
  }
}

}  // namespace
}  // namespace halvern::testing
