#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvern::devcloud {

// Where the local cloud keeps everything inside its directory. Paths are absolute, so that the
// broker configuration written from them holds wherever the broker runs from.
class Layout {
 public:
  explicit Layout(const std::filesystem::path& dir);

  const std::filesystem::path& Dir() const { return dir_; }
  // Ports and addresses of the running cloud, for send.
  std::filesystem::path CloudFile() const { return dir_ / "devcloud.json"; }
  std::filesystem::path ConfigFile() const { return dir_ / "broker-config.yml"; }
  std::filesystem::path Scripts() const { return dir_ / "scripts"; }
  std::filesystem::path Cache() const { return dir_ / "cache"; }
  std::filesystem::path LogFile() const { return dir_ / "logs" / "halvern-broker.log"; }
  // One file per client handed out, with its keys, and latest.json for the newest.
  std::filesystem::path Clients() const { return dir_ / "clients"; }
  std::filesystem::path ClientFile(const std::string& clientID) const {
    return Clients() / (clientID + ".json");
  }
  std::filesystem::path LatestClient() const { return Clients() / "latest.json"; }
  // What the storage endpoint received: uploads/<id>/ and errors/<id>.txt.
  std::filesystem::path Uploads() const { return dir_ / "uploads"; }
  std::filesystem::path Errors() const { return dir_ / "errors"; }
  // The output file of the last successful scan, which an upload sends by default.
  std::filesystem::path LastScan() const { return dir_ / "last-scan-output"; }

  // The folders that a start replaces: what an earlier cloud in the same directory left.
  std::vector<std::filesystem::path> Generated() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace halvern::devcloud
