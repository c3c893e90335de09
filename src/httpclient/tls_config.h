#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace halvern::httpclient {

// Trust for the broker's TLS connections: the system's root store extended by the certificates of
// the configured CA file. Immutable and shared by every connection (HTTPS and MQTT alike).
class TLSConfig {
 public:
  explicit TLSConfig(std::vector<std::shared_ptr<X509>> extraRoots);

  // The CA file's certificates, in file order.
  const std::vector<std::shared_ptr<X509>>& ExtraRoots() const { return extraRoots_; }
  // TLS1_2_VERSION.
  int MinVersion() const;

  // Adds the CA file's certificates to a store that already holds the system roots.
  void AddExtraRoots(X509_STORE* store) const;

  // Makes ctx trust the system roots (OpenSSL's default paths and the platform's store, parsed once per
  // process: RootSet::System) plus the CA file, refuse anything below TLS 1.2 and verify the peer. Host
  // name checking is per connection (SSL_set1_host) and stays with the caller. Loading the system roots
  // may fail (no store on the machine): the file's certificates are then the only trusted roots.
  void ApplyTo(SSL_CTX* ctx) const;

 private:
  std::vector<std::shared_ptr<X509>> extraRoots_;
};

// Reads the PEM certificates of a CA file. The error says what is wrong with the file (missing, a
// folder, unreadable, no certificate, one that does not parse) and names it.
util::Result<TLSConfig> ReadCAFile(const std::string& caFilePath);

// As ReadCAFile; a file that cannot be used is logged at warning level and gives nothing: the
// system roots then serve alone, and the operator learns why a private CA is not trusted.
std::optional<TLSConfig> CustomTLSConfig(const std::string& caFilePath);

}  // namespace halvern::httpclient
