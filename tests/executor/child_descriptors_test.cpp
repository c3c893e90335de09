// A script started while the broker's connections are open holds none of them: a script, or a
// daemon it leaves behind, could write into them, and a closed connection would end for the peer
// only when the script ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "executor/command_executor.h"
#include "httpclient/client.h"
#include "mqtt5/client.h"
#include "mqtt5/recorder.h"
#include "support/https_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::executor {
namespace {

namespace fs = std::filesystem;

// Sockets of this process that a child would keep across exec unless it closes them itself.
int inheritableSockets() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (!ec && target.starts_with("socket:") && flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
  }
  return count;
}

TEST(ChildDescriptorsTest, ScriptHoldsNoneOfTheOpenConnections) {
  testing::TempDir dir;
  testing::TestCA ca(dir / "ca");

  testing::Mosquitto mosquitto(dir / "mosquitto", ca);
  mqtt5::testing::Recorder recorder;
  auto mqtt = mqtt5::Client::Start(
      mqtt5::testing::TestOptions("tls://localhost:" + std::to_string(mosquitto.Port()), ca, "descriptors"),
      recorder.Callbacks(), util::Context::Background());
  ASSERT_TRUE(mqtt.has_value()) << mqtt.error().Text();
  ASSERT_TRUE(recorder.WaitCount("up", 1));

  testing::HttpsServer server(ca.Issue("server"));
  server.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  httpclient::Client::Settings settings;
  settings.tls = httpclient::CustomTLSConfig(ca.CertPath().string());
  auto http = httpclient::Client::WithSettings(std::move(settings));
  auto answer = http.Do(httpclient::Request{.url = server.Url("/")});
  ASSERT_TRUE(answer) << answer.error().Text();
  // The answer is in and its connection waits in the pool for the next exchange.
  ASSERT_GT(inheritableSockets(), 0) << "nothing here that a child could inherit: the test proves nothing";

  CommandExecutor exec;
  auto result = exec.Execute(util::Context::Background(), "/bin/ls -l /proc/self/fd", {}, 10);
  ASSERT_EQ(result.exitCode, 0) << result.stdErr;
  std::istringstream lines(result.stdOut);
  std::vector<std::string> descriptors;
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    // ls's own handle on the directory it lists.
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    descriptors.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
  }
  EXPECT_THAT(descriptors, ::testing::ElementsAre(::testing::StartsWith("0 -> /dev/null"),
                                                  ::testing::StartsWith("1 -> pipe:"),
                                                  ::testing::StartsWith("2 -> pipe:")))
      << result.stdOut;
  EXPECT_EQ(result.stdOut.find("socket:"), std::string::npos) << result.stdOut;
  EXPECT_TRUE(mqtt.value()->IsConnected());
}

}  // namespace
}  // namespace halvern::executor
