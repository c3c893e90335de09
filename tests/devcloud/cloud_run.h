#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace halvern::testing {

// What one halvern-devcloud send printed (standard output and error together) and its status.
struct SendResult {
  int status = -1;
  std::string out;
};

// A local cloud (halvern-devcloud up) and the real broker registered with it, for one test; both
// are stopped at the end (SIGTERM), broker first.
class CloudRun {
 public:
  // extraEnv goes to the broker, e.g. a wrong token.
  explicit CloudRun(std::map<std::string, std::string> extraEnv = {}, bool waitForBootstrap = true);
  ~CloudRun();

  const std::filesystem::path& Dir() const { return dir_; }
  SendResult Send(const std::vector<std::string>& args) const;
  // The broker's standard output so far.
  std::string BrokerLog() const { return broker_->Log(); }
  std::string CloudLog() const { return cloud_->Log(); }
  PeerProcess& Broker() { return *broker_; }
  PeerProcess& Cloud() { return *cloud_; }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> cloud_;
  std::unique_ptr<PeerProcess> broker_;
};

// Runs halvern-devcloud with the arguments; output to a file under dir.
SendResult RunDevcloud(const std::filesystem::path& logDir, const std::vector<std::string>& args);

// True when actual has, in order, a line matching each line of expected, where "..." in an
// expected line stands for any text.
bool LinesMatch(const std::string& expected, const std::string& actual);

}  // namespace halvern::testing
