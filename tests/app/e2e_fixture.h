#pragma once

// The broker executable against the local stand-in of the cloud service, driven from outside as an
// administrator would: a configuration file, local scripts, signals, and the service's own MQTT
// client sending sealed requests and opening the responses.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_under_test.h"
#include "support/cloud_stand_in.h"
#include "support/custom_authorizer.h"
#include "support/temp_dir.h"

namespace halvern::testing {

using namespace std::chrono_literals;

inline std::string RandomText(const std::string& prefix) {
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes");
  std::string out = prefix + "-";
  for (unsigned char c : raw) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline CloudOptions WithToken(CloudOptions options, const std::string& literalToken) {
  // A literal token from the configuration travels as "TOKEN <token>".
  options.token = "TOKEN " + literalToken;
  return options;
}

class BrokerE2E : public ::testing::Test {
 protected:
  explicit BrokerE2E(CloudOptions options = {})
      : cloud_(dir_ / "cloud", WithToken(std::move(options), token_)),
        broker_(HALVERN_BROKER_EXE, dir_ / "broker") {}

  void TearDown() override {
    expectNoSecretLogged();
    if (HasFailure()) std::cout << "The broker's records:\n" << broker_.Stdout() << broker_.Stderr();
  }

  // The configuration that reaches the stand-in with the literal token; permissions by script name.
  BrokerConfig brokerConfig(const std::vector<std::string>& permissionScripts = {}) const {
    BrokerConfig config;
    config.tenant = cloud_.Tenant();
    config.bootstrapPort = cloud_.BootstrapPort();
    config.caFile = cloud_.CAFile();
    config.authenticationToken = token_;
    for (const auto& name : permissionScripts) config.permissions.push_back({name, name});
    return config;
  }
  void start(const BrokerConfig& config, const std::map<std::string, std::string>& env = {}) {
    broker_.WriteConfig(config);
    broker_.Start(env);
  }
  // Waits until the index-th issued client is connected and subscribed; gives it.
  IssuedClient waitSubscribed(int index, std::chrono::milliseconds timeout = 60s) {
    IssuedClient client = cloud_.Client(index, timeout);
    EXPECT_TRUE(broker_.WaitForRecord("Subscribed to topic", {{"topic", client.info.requestTopic}}, timeout));
    return client;
  }

  // A checkout script that prints output once the test opens its gate. It gives up after
  // limitSeconds, or once the test's directory is gone, so it never outlives a failed test long.
  void gateScript(const std::string& name, const std::string& output, int limitSeconds = 200) {
    const std::string gates = (dir_ / "gates").string();
    std::filesystem::create_directories(gates);
    broker_.WriteScript(name, "cd '" + gates + "' || exit 1\ntouch '" + name + ".running'\ni=0\n" +
                                  "while [ ! -e '" + name + ".open' ] && [ -d '" + gates +
                                  "' ] && [ $i -lt " + std::to_string(limitSeconds * 20) +
                                  " ]; do sleep 0.05; i=$((i+1)); done\nprintf '%s' '" + output + "'");
  }
  bool waitRunning(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    return waitForFile(dir_ / "gates" / (name + ".running"), timeout);
  }
  void open(const std::string& name) { WriteFile(dir_ / "gates" / (name + ".open"), ""); }
  static bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string checkout(const std::string& id, const std::string& name, int timeoutSeconds = 20,
                       const std::string& extra = "") const {
    return R"({"messageId":")" + id + R"(","permission":{"resourceType":"local","name":")" + name +
           R"(","action":"CHECKOUT","timeout":)" + std::to_string(timeoutSeconds) + "}" + extra + "}";
  }
  // Sends the request and waits for its answer, which must be a success.
  ServiceResponse expectAnswered(const IssuedClient& client, const std::string& request,
                                 const std::string& id, std::chrono::milliseconds timeout = 60s) {
    EXPECT_TRUE(cloud_.SendRequest(client, request, 120).has_value());
    return expectResponse(id, timeout);
  }
  ServiceResponse expectResponse(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    auto response = cloud_.WaitResponse(id, timeout);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().Text());
    if (!response) return {};
    EXPECT_EQ(response->response.status, model::Status::Success) << response->response.errorDetail;
    return *response;
  }

  // The signal stops the broker in order: its three records, in this order, and status 0.
  void expectStopsCleanlyOn(int signal) {
    broker_.Signal(signal);
    EXPECT_EQ(broker_.WaitExit(150s), 0) << broker_.Stderr();
    // The text format names the signal, the JSON format gives its number.
    auto received = broker_.IndexOf("Received signal, initiating shutdown",
                                    {{"signal", signal == SIGINT ? "interrupt" : "terminated"}});
    if (!received) {
      received =
          broker_.IndexOf("Received signal, initiating shutdown", {{"signal", std::to_string(signal)}});
    }
    const auto initiated = broker_.IndexOf("Server access broker shutdown initiated...");
    const auto done = broker_.IndexOf("Server access broker shutdown successful.");
    ASSERT_TRUE(received && initiated && done);
    EXPECT_LT(*received, *initiated);
    EXPECT_LT(*initiated, *done);
    EXPECT_EQ(*done + 1, broker_.LineCount()) << "the last record";
  }

  // Nothing the broker wrote (standard output and error, its log file) holds a secret of the
  // exchange: the token, keys, MQTT credentials, or what the test adds.
  void expectNoSecretLogged() {
    const std::string all = broker_.Stdout() + broker_.Stderr() + broker_.LogFileText();
    std::vector<std::string> secrets = cloud_.Secrets();
    secrets.push_back(token_);
    secrets.insert(secrets.end(), extraSecrets_.begin(), extraSecrets_.end());
    // The signed part of each custom-authorizer user name the broker connected with.
    for (const auto& client : cloud_.Endpoint().Issued()) {
      for (const auto& username : LoggedUsernames(cloud_.Broker().Log(), client.info.clientID)) {
        if (auto query = username.find('?'); query != std::string::npos)
          secrets.push_back(username.substr(query));
      }
    }
    for (const auto& secret : secrets) {
      if (secret.size() >= 8) {
        EXPECT_EQ(all.find(secret), std::string::npos) << "logged: " << secret;
      }
    }
  }

  TempDir dir_;
  const std::string token_ = RandomText("literal-token");
  CloudStandIn cloud_;
  BrokerUnderTest broker_;
  std::vector<std::string> extraSecrets_;
};

}  // namespace halvern::testing
