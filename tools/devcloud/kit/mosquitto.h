#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/local_ca.h"
#include "kit/peer_process.h"

namespace halvern::devkit {

// mosquitto on 127.0.0.1 with a TLS listener (certificate from the given CA).
// Runs as root (it would otherwise drop to its own user) and logs every event to its log file.
struct MosquittoOptions {
  std::optional<std::string> acl;  // contents of an acl_file, when given
  bool persistence = false;        // keep sessions across Restart()
  bool tls = true;
  std::string extraConfig;  // more lines for mosquitto.conf
};

class Mosquitto {
 public:
  Mosquitto(const std::filesystem::path& dir, const LocalCA& ca, MosquittoOptions options = {});
  int Port() const { return port_; }
  PeerProcess& Process() { return *process_; }
  // mosquitto's own log (connections show as "New client connected ... u'USER'").
  std::string Log() const;
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Stop() { process_->Stop(); }
  void Start();
  void Restart() {
    Stop();
    Start();
  }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace halvern::devkit
