#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/peer_process.h"
#include "support/test_ca.h"

namespace halvern::testing {

// mosquitto on 127.0.0.1 with a TLS listener (certificate from the given CA) for one test.
// Runs as root (it would otherwise drop to its own user) and logs every event to its log file.
struct MosquittoOptions {
  std::optional<std::string> acl;  // contents of an acl_file, when given
  bool persistence = false;        // keep sessions across Restart()
  bool tls = true;
  std::string extraConfig;  // more lines for mosquitto.conf
};

class Mosquitto {
 public:
  Mosquitto(const std::filesystem::path& dir, const TestCA& ca, MosquittoOptions options = {});
  int port() const { return port_; }
  PeerProcess& process() { return *process_; }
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

// tinyproxy on 127.0.0.1 as an HTTP CONNECT proxy, optionally demanding Basic credentials.
class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& dir,
            std::optional<std::pair<std::string, std::string>> basicAuth = {});
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return process_->Log(); }

 private:
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace halvern::testing
