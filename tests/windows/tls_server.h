#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// A throw-away CA and a TLS server on 127.0.0.1 holding a certificate it issued, for the tests
// of the Windows trust. Minted in memory, so the CA is in no store until a test puts it there.
namespace halvern::testing {

struct KeyAndCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// A CA certificate when issuer is empty, else a leaf for 127.0.0.1 and localhost signed by issuer.
KeyAndCert MintCertificate(const std::string& commonName, const KeyAndCert* issuer);
std::string CertificatePEM(X509* cert);
std::string CertificateDER(X509* cert);

// Answers every connection with a TLS handshake and then "HTTP/1.1 200 OK" to whatever comes.
class TlsServer {
 public:
  explicit TlsServer(const KeyAndCert& identity);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  void serve();

  std::shared_ptr<struct ssl_ctx_st> ctx_;
  std::uintptr_t listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace halvern::testing
