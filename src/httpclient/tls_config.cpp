#include "httpclient/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/pem.h"
#include "httpclient/trust_store.h"
#include "logging/logger.h"
#include "util/utf8_path.h"

namespace halvern::httpclient {

TLSConfig::TLSConfig(std::vector<std::shared_ptr<X509>> extraRoots) : extraRoots_(std::move(extraRoots)) {}

int TLSConfig::MinVersion() const { return TLS1_2_VERSION; }

void TLSConfig::AddExtraRoots(X509_STORE* store) const {
  for (const auto& cert : extraRoots_) {
    // A certificate already in the store is not an error in OpenSSL 3.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
}

void TLSConfig::ApplyTo(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, RootSet::System()->NewStore(extraRoots_).get());
  SSL_CTX_set_min_proto_version(ctx, MinVersion());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

util::Result<TLSConfig> ReadCAFile(const std::string& caFilePath) {
  const std::string what = "CA certificate file " + caFilePath;
  const std::filesystem::path file = util::FromUtf8(caFilePath);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) return util::Wrap(what, util::Error("no such file"));
  if (std::filesystem::is_directory(status)) return util::Wrap(what, util::Error("is a folder, not a file"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Wrap(what, util::Error("cannot be read"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return util::Wrap(what, util::Error("cannot be read"));
  auto certs = crypto::ParsePEMCertificates(text.str());
  if (!certs) return util::Wrap(what, certs.error());
  std::vector<std::shared_ptr<X509>> roots;
  for (auto& cert : *certs) roots.emplace_back(cert.release(), &X509_free);
  return TLSConfig(std::move(roots));
}

std::optional<TLSConfig> CustomTLSConfig(const std::string& caFilePath) {
  auto tls = ReadCAFile(caFilePath);
  if (!tls) {
    logging::Warn("CA certificate file not used; trusting the system's roots only", {{"error", tls.error()}});
    return std::nullopt;
  }
  return std::move(*tls);
}

}  // namespace halvern::httpclient
