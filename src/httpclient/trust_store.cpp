/*
 * Builds the certificate stores that TLS contexts verify against. A RootSet parses its bundle once
 * into a private store; NewStore fills a fresh store from it, then adds folder lookups and
 * platform roots for the system set, and last the caller's certificates and flags.
 * CurlDefaultsMatchOpenSSL compares the CA paths of the two libraries, which tells whether the
 * system set can stand in for libcurl's own loading. The parsed system set and that answer are
 * kept for the life of the process, so a bundle changed later is not read again.
 */
#include "httpclient/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "httpclient/platform_roots.h"
#include "util/utf8_path.h"

namespace halvern::httpclient {
namespace {

std::shared_ptr<X509_STORE> newStore() { return {X509_STORE_new(), &X509_STORE_free}; }

std::size_t objectCount(X509_STORE* store) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

// The folder lookups of SSL_CTX_set_default_verify_paths, without reading its bundle again.
void addDefaultFolder(X509_STORE* store, RootSet::FolderLookup folder) {
  // The store owns the lookup it returns, so nothing is freed here. With X509_FILETYPE_DEFAULT,
  // the null name stands for OpenSSL's default folder.
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (folder == RootSet::FolderLookup::AsCurl) return;
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
}

// An existing path made canonical; empty for none or one that does not exist.
std::string existing(const char* path) {
  // Two missing paths both become empty and so compare equal, as do two links to the same file.
  if (path == nullptr || *path == '\0') return {};
  std::error_code ec;
  auto canonical = std::filesystem::canonical(util::FromUtf8(path), ec);
  return ec ? std::string() : util::ToUtf8(canonical);
}

const char* fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still wins over the fallback.
  return value != nullptr ? value : fallback;
}

}  // namespace

std::shared_ptr<const RootSet> RootSet::System() {
  static const std::shared_ptr<const RootSet> kSystem = [] {
    auto parsed = newStore();
    X509_STORE_set_default_paths(parsed.get());
    // Folder lookups load certificates only when one is sought, so objects present at this point
    // came from the bundle.
    const bool loaded = objectCount(parsed.get()) > 0;
    // Entries left in this thread's error queue could be taken for the failure of a later TLS
    // call.
    ERR_clear_error();
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<const RootSet>(new RootSet(std::move(parsed), true, loaded));
  }();
  return kSystem;
}

std::shared_ptr<const RootSet> RootSet::FromFile(const std::string& bundle) {
  auto parsed = newStore();
  const bool loaded = X509_STORE_load_file(parsed.get(), bundle.c_str()) == 1;
  ERR_clear_error();
  return std::shared_ptr<const RootSet>(new RootSet(std::move(parsed), false, loaded));
}

std::shared_ptr<X509_STORE> RootSet::NewStore(const std::vector<std::shared_ptr<X509>>& extra,
                                              unsigned long flags, FolderLookup folder) const {
  auto store = newStore();
  // Certificates and revocation lists are reference counted: adding them copies nothing.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(parsed_.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    // An object holds either a certificate or a revocation list; the getter for the other kind
    // returns null.
    if (X509* cert = X509_OBJECT_get0_X509(object)) X509_STORE_add_cert(store.get(), cert);
    if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) X509_STORE_add_crl(store.get(), crl);
  }
  if (system_) {
    addDefaultFolder(store.get(), folder);
    AddPlatformRoots(store.get());
  }
  // A certificate already in the store is not an error in OpenSSL 3.
  for (const auto& cert : extra) X509_STORE_add_cert(store.get(), cert.get());
  if (flags != 0) X509_STORE_set_flags(store.get(), flags);
  ERR_clear_error();
  return store;
}

bool CurlDefaultsMatchOpenSSL() {
  static const bool kMatch = [] {
    CURL* probe = curl_easy_init();
    // This answer is kept like the others: a probe that fails once means false for the whole
    // process.
    if (probe == nullptr) return false;
    const char* bundle = nullptr;
    const char* folder = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
    const std::string curlBundle = existing(bundle);
    const std::string curlFolder = existing(folder);
    curl_easy_cleanup(probe);
    // A bundle that libcurl names but cannot find fails its transfers its own way: keep that.
    if (bundle != nullptr && *bundle != '\0' && curlBundle.empty()) return false;
    // Both pairs must agree. If libcurl names no folder and OpenSSL's does not exist, both sides
    // are empty and match; if only one exists, they differ.
    return curlBundle ==
               existing(fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file())) &&
           curlFolder ==
               existing(fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  }();
  return kMatch;
}

}  // namespace halvern::httpclient
