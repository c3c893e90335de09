#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// mosquitto's launcher lives in the local-cloud kit, which the tests share with halvern-devcloud.
#include "kit/mosquitto.h"
#include "support/peer_process.h"
#include "support/test_ca.h"

namespace halvern::testing {

using devkit::Mosquitto;
using devkit::MosquittoOptions;

// tinyproxy on 127.0.0.1 as an HTTP CONNECT proxy, optionally demanding Basic credentials.
class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& dir,
            std::optional<std::pair<std::string, std::string>> basicAuth = {});
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return process_->Log(); }

 private:
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace halvern::testing
