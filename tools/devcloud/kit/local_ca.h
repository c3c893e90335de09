#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvern::devkit {

// A throw-away certificate authority minted with the openssl command line.
class LocalCA {
 public:
  struct Issued {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  // Creates ca.crt and ca.key in dir.
  explicit LocalCA(std::filesystem::path dir, const std::string& commonName = "Halvern Local CA");
  // An intermediate CA signed by parent: ca.crt and ca.key in dir.
  LocalCA(std::filesystem::path dir, const std::string& commonName, const LocalCA& parent);

  const std::filesystem::path& CertPath() const { return caCert_; }
  const std::filesystem::path& KeyPath() const { return caKey_; }

  // A leaf certificate for a server (and client) signed by this CA, with the given subject
  // alternative names ("DNS:localhost", "IP:127.0.0.1").
  Issued Issue(const std::string& name,
               const std::vector<std::string>& altNames = {"DNS:localhost", "IP:127.0.0.1"}) const;

  // A self-signed leaf certificate that no CA vouches for.
  static Issued SelfSigned(const std::filesystem::path& dir, const std::string& name,
                           const std::vector<std::string>& altNames = {"DNS:localhost", "IP:127.0.0.1"});

 private:
  std::filesystem::path dir_;
  std::filesystem::path caCert_;
  std::filesystem::path caKey_;
};

}  // namespace halvern::devkit
