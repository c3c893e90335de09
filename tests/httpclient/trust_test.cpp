/*
 * Starts local HTTPS servers with certificates the tests issue themselves and checks which of them
 * a client accepts, given a set of system roots and a CA file. CustomTLSConfig turns a PEM file
 * into a config, which either goes into a Client for real exchanges or is put on a bare SSL_CTX
 * with ApplyTo. The fixture's two servers, one issued by the test CA and one self-signed, run
 * before a test body begins. The later tests read OpenSSL's stores directly, because the sharing
 * of parsed roots and the rule for anchors cannot be told from one HTTPS exchange.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "httpclient/client.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::httpclient {
namespace {

using testing::HttpsServer;
using testing::ReadFile;
using testing::TestCA;
using testing::WriteFile;

// The route is added before Start, so no request can find the server running without it. Callers
// pass a server that has been constructed but not yet started.
void serveHello(HttpsServer& server) {
  server.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.Start();
}

// Any failed exchange gives false, whatever its cause. That is why the tests pair a refusal with
// an exchange that succeeds: it shows that the servers and the client work and that trust makes
// the difference.
bool accepted(const Client& client, const HttpsServer& server) {
  auto r = client.Do(Request{.url = server.Url("/")});
  return r && r->body == "hello";
}

class TrustTest : public ::testing::Test {
 protected:
  TrustTest()
      : ca_(dir_.Path() / "ca"),
        selfSigned_(TestCA::SelfSigned(dir_.Path() / "self", "self")),
        rooted_(ca_.Issue("rooted")),
        selfServer_(selfSigned_) {
    serveHello(rooted_);
    serveHello(selfServer_);
  }

  // Members are constructed in this order, not in that of the initialiser list: the directory must
  // exist before certificates are written below it, and each server needs its certificate first.
  // Destruction runs backwards, so the servers go before the directory does.
  testing::TempDir dir_;
  TestCA ca_;
  TestCA::Issued selfSigned_;
  HttpsServer rooted_;
  HttpsServer selfServer_;
};

// The test CA stands in for the system's root store, so that "system-rooted" servers exist here.
TEST_F(TrustTest, SelfSignedServerNeedsTheCAFileAndSystemRootsStayTrusted) {
  // No CA file here: the self-signed server has nothing to chain to, while the other one's issuer
  // is among the given roots.
  Client systemOnly = Client::WithSettings({.systemRoots = ca_.CertPath().string()});
  EXPECT_TRUE(accepted(systemOnly, rooted_));
  EXPECT_FALSE(accepted(systemOnly, selfServer_));

  auto tls = CustomTLSConfig(selfSigned_.cert.string());
  ASSERT_TRUE(tls);
  // The same system roots as above, plus the file. Accepting both servers shows that the file adds
  // to the roots instead of replacing them.
  Client extended = Client::WithSettings({.tls = tls, .systemRoots = ca_.CertPath().string()});
  EXPECT_TRUE(accepted(extended, selfServer_));
  EXPECT_TRUE(accepted(extended, rooted_));
}

TEST_F(TrustTest, OnlyTheFileIsTrustedWhenTheSystemStoreIsMissing) {
  // The path for the system roots names a file that is never created. The CA file must still work
  // by itself, and the server issued by the test CA, which is now in neither place, is refused.
  Client client = Client::WithSettings({.tls = CustomTLSConfig(selfSigned_.cert.string()),
                                        .systemRoots = (dir_.Path() / "missing.pem").string()});
  EXPECT_TRUE(accepted(client, selfServer_));
  EXPECT_FALSE(accepted(client, rooted_));
}

TEST_F(TrustTest, HostNameIsChecked) {
  // Issued by the same CA as the fixture's server, so both chains verify against the file below
  // and only the name in the certificate can make the difference.
  HttpsServer wrongName(ca_.Issue("elsewhere", {"DNS:elsewhere.example"}));
  serveHello(wrongName);
  Client client = Client::WithSettings({.tls = CustomTLSConfig(ca_.CertPath().string())});
  EXPECT_TRUE(accepted(client, rooted_));
  EXPECT_FALSE(accepted(client, wrongName));
}

TEST_F(TrustTest, DefaultClientUsesTheMachineStore) {
  // Neither test certificate chains to a real root.
  Client client = Client::New(config::Config{});
  // Without a configured path the client carries no TLS config at all. Setting caCertificatePath
  // below is what makes New build one, and the server refused here is then accepted.
  EXPECT_FALSE(client.TLS());
  EXPECT_FALSE(accepted(client, rooted_));
  config::Config withFile;
  withFile.caCertificatePath = ca_.CertPath().string();
  Client configured = Client::New(withFile);
  ASSERT_TRUE(configured.TLS());
  EXPECT_TRUE(accepted(configured, rooted_));
}

// Each of these once gave the same "unable to get local issuer certificate" as an untrusted CA,
// with nothing logged; now the warning names the file and its fault.
TEST(CustomTLSConfig, UnusableFilesAreNamedWithTheirFault) {
  testing::TempDir dir;
  TestCA ca(dir.Path() / "ca");
  TestCA other(dir.Path() / "other");
  std::string cert = ReadFile(ca.CertPath());
  std::string key = ReadFile(ca.KeyPath());
  // Valid PEM that holds no certificate, which must be told apart from a certificate that does not
  // parse.
  WriteFile(dir / "key-only.pem", key);
  // A good certificate followed by a block whose content is far too short to be one. A single bad
  // block makes the whole file unusable; the good certificate before it is not kept.
  WriteFile(dir / "broken.pem", cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  const struct {
    std::string path;
    std::string fault;
  } cases[] = {
      {(dir.Path() / "none.pem").string(), "no such file"},
      {dir.Path().string(), "is a folder, not a file"},
      {(dir / "key-only.pem").string(), "no certificates found in PEM data"},
      {(dir / "broken.pem").string(), "parse certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new capture for each case, made before the call, so that Find cannot return the warning of
    // an earlier case.
    testing::LogCapture log;
    EXPECT_FALSE(CustomTLSConfig(c.path));
    auto warning = log.Find("CA certificate file not used; trusting the system's roots only");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, logging::Level::Warn);
    const std::string error = testing::LogCapture::Attr(*warning, "error");
    // Only the start is compared, which leaves room for further detail after the fault.
    EXPECT_TRUE(error.starts_with("CA certificate file " + c.path + ": " + c.fault)) << error;
  }

  // Plain text and a private key between the blocks are passed over: of the four pieces joined
  // here only the two certificates count, hence the size of 2 below.
  WriteFile(dir / "bundle.pem", "comment\n" + key + cert + ReadFile(other.CertPath()));
  auto tls = CustomTLSConfig((dir / "bundle.pem").string());
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->ExtraRoots().size(), 2u);
  EXPECT_EQ(tls->MinVersion(), TLS1_2_VERSION);
}

TEST(CustomTLSConfig, ContextTrustsSystemRootsPlusTheFile) {
  testing::TempDir dir;
  TestCA ca(dir.Path() / "ca");
  auto tls = CustomTLSConfig(ca.CertPath().string());
  ASSERT_TRUE(tls);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  tls->ApplyTo(ctx.get());
  // The context keeps ownership of the store, so this pointer and the objects read from it are
  // valid only as long as the context lives.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The file adds one certificate, so a count above 1 means system roots are there too. The
  // machine running the test must therefore have some.
  int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  EXPECT_GT(count, 1) << "the system's roots are kept beside the file's certificate";
  // The lookup goes by subject name and returns a pointer into the store's own list, which must
  // not be freed.
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                       X509_get_subject_name(tls->ExtraRoots()[0].get()));
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);

  // Another context gets a store of its own that holds the very same parsed system roots.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> other(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  CustomTLSConfig(ca.CertPath().string())->ApplyTo(other.get());
  X509_STORE* otherStore = SSL_CTX_get_cert_store(other.get());
  EXPECT_NE(otherStore, store);
  for (int i = 0; i < count; ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(X509_STORE_get0_objects(store), i));
    // Skips entries that are not certificates, for which the getter returns null, and the file's
    // own certificate, as the claim is about system roots. The first root left is compared and the
    // loop ends there.
    if (cert == nullptr || X509_cmp(cert, tls->ExtraRoots()[0].get()) == 0) continue;
    X509_OBJECT* same = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(otherStore), X509_LU_X509,
                                                        X509_get_subject_name(cert));
    ASSERT_NE(same, nullptr);
    // Compares addresses, not contents: an equal certificate parsed a second time would fail here.
    EXPECT_EQ(X509_OBJECT_get0_X509(same), cert) << "the system's roots are parsed once per process";
    break;
  }
}

// Gives a null pointer when the file cannot be opened or has no readable certificate; X509_free
// accepts null.
std::shared_ptr<X509> readCert(const std::filesystem::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.string().c_str(), "r"), &BIO_free);
  return {bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free};
}

// Whether an MQTT context made with tls accepts leaf, the server sending intermediate beside it.
bool mqttContextTrusts(const TLSConfig& tls, const std::filesystem::path& leaf,
                       const std::filesystem::path& intermediate) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  tls.ApplyTo(ctx.get());
  auto cert = readCert(leaf);
  auto sent = readCert(intermediate);
  // Frees the list alone. The certificate in it still belongs to the shared pointer above, so
  // freeing the elements as well would release it twice.
  auto freeChain = [](STACK_OF(X509) * chain) { sk_X509_free(chain); };
  std::unique_ptr<STACK_OF(X509), decltype(freeChain)> chain(sk_X509_new_null(), freeChain);
  sk_X509_push(chain.get(), sent.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
  // The last argument holds untrusted certificates: they may help to build a path, but only the
  // context's store can end it.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), cert.get(), chain.get());
  // The function can also return a negative value on an error, so a plain test for non-zero would
  // take that as trust.
  return X509_verify_cert(check.get()) == 1;
}

// libcurl lets a CA file's intermediate certificate anchor a chain; OpenSSL's defaults, which the
// MQTT contexts keep, do not. Sharing the parsed roots must not carry one's rule over to the other.
TEST(SharedTrust, AnIntermediateInTheCAFileAnchorsHTTPSOnly) {
  testing::TempDir dir;
  TestCA root(dir.Path() / "root");
  TestCA intermediate(dir.Path() / "intermediate", "Halvern Intermediate CA", root);
  const auto issued = intermediate.Issue("server");
  HttpsServer server(issued);
  serveHello(server);

  auto onlyIntermediate = CustomTLSConfig(intermediate.CertPath().string());
  ASSERT_TRUE(onlyIntermediate);
  EXPECT_TRUE(accepted(Client::WithSettings({.tls = onlyIntermediate}), server));
  EXPECT_TRUE(accepted(Client::WithSettings({.tls = onlyIntermediate}), server)) << "a second client";
  // Must run after the exchanges above: a setting that HTTPS had left on the shared roots would
  // show up here.
  EXPECT_FALSE(mqttContextTrusts(*onlyIntermediate, issued.cert, intermediate.CertPath()))
      << "after HTTPS exchanges over the same roots";

  auto onlyRoot = CustomTLSConfig(root.CertPath().string());
  ASSERT_TRUE(onlyRoot);
  // The counterpart: with the root in the file, the path from server through the sent intermediate
  // to the root is complete. The refusal above thus came from the anchor, not from faulty
  // certificates.
  EXPECT_TRUE(mqttContextTrusts(*onlyRoot, issued.cert, intermediate.CertPath()));
}

}  // namespace
}  // namespace halvern::httpclient
