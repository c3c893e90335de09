#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "httpclient/client.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::script::testing {

inline std::string Sha512Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha512(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A storage stand-in on 127.0.0.1 serving scripts, and a cache directory beside it.
class ScriptStorage {
 public:
  ScriptStorage() : ca_(dir_.Path() / "ca"), server_(ca_.Issue("storage")) {
    std::filesystem::create_directories(CacheDir());
  }

  // Serves body at path with its digest header (when given) and status.
  void Serve(const std::string& path, const std::function<std::string()>& body,
             const std::optional<std::string>& digest = {}, int status = 200) {
    server_.Raw().Get(path, [body, digest, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (digest) res.set_header("x-amz-meta-sha512", *digest);
      if (status != 204) res.set_content(body(), "application/octet-stream");
    });
  }

  void Start() { server_.Start(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  int Requests() const { return server_.Requests(); }
  httplib::SSLServer& Raw() { return server_.Raw(); }

  std::filesystem::path CacheDir() const { return dir_.Path() / "cache"; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

  httpclient::Client Client(std::chrono::milliseconds limit = httpclient::kExchangeTimeLimit) const {
    httpclient::Client::Settings settings;
    settings.tls = httpclient::CustomTLSConfig(ca_.CertPath().string());
    return httpclient::Client::WithSettings(std::move(settings), limit);
  }

  // Files in the cache directory, by name.
  std::vector<std::string> Cached() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(CacheDir()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  halvern::testing::TempDir dir_;
  halvern::testing::TestCA ca_;
  halvern::testing::HttpsServer server_;
};

}  // namespace halvern::script::testing
