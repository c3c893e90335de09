/*
 * Mints certificates in memory with OpenSSL and serves TLS with one of them from a single
 * background thread. A CA is minted first and then passed as the issuer of the server's
 * certificate; its PEM or DER form is what a test hands to a client or a store. The server already
 * listens when its constructor returns, so a client can connect to Port() at once. Its destructor
 * closes the listening socket to release the thread, then joins it.
 */
#include "windows/tls_server.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace halvern::testing {
namespace {

// The context gives values such as "hash" and "keyid" the certificates to compute from.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyAndCert MintCertificate(const std::string& commonName, const KeyAndCert* issuer) {
  static long serial = 1;
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until 7 * 24 * 3600 = 604800
  // s from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // Hashes the public key, so the key has to be set before. A leaf's "keyid" below is copied from
  // this extension in its issuer.
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_authority_key_identifier, "keyid");
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
  }
  // Comes last because the signature covers all the fields above; a later change would invalidate
  // it.
  if (X509_sign(c, issuer ? issuer->key.get() : key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("sign certificate");
  }
  return {key, cert};
}

std::string CertificatePEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string CertificateDER(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to free it.
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

TlsServer::TlsServer(const KeyAndCert& identity) : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // The context takes its own references to certificate and key, so identity may be a temporary.
  SSL_CTX_use_certificate(ctx_.get(), identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get());
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the system pick a free one; getsockname then reads it
  // back.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 8) != 0) {
    throw std::runtime_error("listen on 127.0.0.1");
  }
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = s;
  // Started last, because serve() uses the context and the listener at once.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  // Closing the socket makes a blocked accept() fail, which ends serve(). Without it the join
  // below could wait forever.
  closesocket(static_cast<SOCKET>(listener_));
  thread_.join();
  WSACleanup();
}

void TlsServer::serve() {
  while (!stopping_) {
    SOCKET c = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    // Milliseconds, as Winsock expects. Connections are served one after another, so a silent
    // client would otherwise hold up the next one and the destructor.
    DWORD timeout = 5000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, static_cast<int>(c));
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      // A client that closes right after the handshake sends nothing and gets no answer.
      if (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    closesocket(c);
  }
}

}  // namespace halvern::testing
