#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace halvern::httpclient {

// Verification flags of the HTTPS client's stores: libcurl sets these on the stores it fills, so
// that a CA file may hold an intermediate certificate as its anchor. The MQTT contexts keep
// OpenSSL's defaults.
inline constexpr unsigned long kHTTPSVerifyFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// A root bundle parsed once and handed to any number of TLS contexts (reading the system's takes
// some 20 ms). Each context gets a store of its own holding the same parsed certificates, so that
// the verification flags of one user do not reach another.
class RootSet {
 public:
  // OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR honoured) as
  // SSL_CTX_set_default_verify_paths reads them, with the platform's roots; parsed at the first
  // call, then shared by the whole process.
  static std::shared_ptr<const RootSet> System();
  // One bundle file alone: no folder, no platform roots (tests stand it in for the system's).
  static std::shared_ptr<const RootSet> FromFile(const std::string& bundle);

  // False when the bundle file could not be read: its certificates are then missing.
  bool BundleLoaded() const { return bundleLoaded_; }

  // How a store looks up a system root that is not in the bundle: in the default folder by hashed
  // name and as an OpenSSL store (as SSL_CTX_set_default_verify_paths sets it up), or by hashed name
  // only (as libcurl does with its CA folder).
  enum class FolderLookup { AsOpenSSL, AsCurl };

  // A fresh store: these roots, extra, and the given verification flags. Thread-safe.
  std::shared_ptr<X509_STORE> NewStore(const std::vector<std::shared_ptr<X509>>& extra,
                                       unsigned long flags = 0,
                                       FolderLookup folder = FolderLookup::AsOpenSSL) const;

 private:
  RootSet(std::shared_ptr<X509_STORE> parsed, bool system, bool bundleLoaded)
      : parsed_(std::move(parsed)), system_(system), bundleLoaded_(bundleLoaded) {}

  std::shared_ptr<X509_STORE> parsed_;  // never given to a context, only copied from
  bool system_;
  bool bundleLoaded_;
};

// True when libcurl's compiled-in CA bundle and folder are the files of OpenSSL's default paths
// (on Debian both name /etc/ssl/certs; on Windows neither exists), so that a store of
// RootSet::System() trusts what libcurl would have loaded by itself.
bool CurlDefaultsMatchOpenSSL();

}  // namespace halvern::httpclient
