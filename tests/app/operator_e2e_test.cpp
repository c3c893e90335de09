// What an operator asks the broker: "check" against the local cloud with each common fault, and
// "status" beside a running broker.
#include <gtest/gtest.h>
#include <signal.h>

#include "broker_process.h"
#include "e2e_fixture.h"
#include "support/fake_proxy.h"
#include "support/peers.h"

namespace halvern::testing {
namespace {

class OperatorCommands : public BrokerE2E {
 protected:
  // The command with the broker's configuration and log file, as an operator on its machine runs it.
  BrokerRun command(const std::string& name) {
    return RunProgram(HALVERN_BROKER_EXE, {name},
                      {{"HALVERN_BROKER_CONFIG", broker_.ConfigPath().string()},
                       {"HALVERN_BROKER_LOG_FILE", broker_.LogFile().string()}},
                      dir_.Path());
  }
  // The configuration with lines added to its "config" mapping.
  void writeConfigWith(const BrokerConfig& config, const std::string& lines) {
    broker_.WriteConfig(config);
    std::string yaml = ReadFile(broker_.ConfigPath());
    yaml.replace(yaml.find("config:\n"), 8, "config:\n" + lines);
    broker_.WriteConfig(yaml);
  }
  static bool has(const BrokerRun& run, const std::string& text) {
    return run.out.find(text) != std::string::npos;
  }

  std::string bootstrapTarget() const {
    return cloud_.Tenant() + ".localhost:" + std::to_string(cloud_.BootstrapPort());
  }
  std::string mqttTarget() { return "127.0.0.1:" + std::to_string(cloud_.Broker().Port()); }
};

// A broker that has run once recorded its MQTT endpoint: the check then tries that road too. A
// blocked MQTT port, the most common fault behind a proxy or firewall, shows as its own line.
TEST_F(OperatorCommands, CheckPassesThenFindsTheBlockedMQTTPort) {
  broker_.WriteConfig(brokerConfig());
  BrokerRun run = command("check");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(has(run, "OK    bootstrap TLS " + bootstrapTarget())) << run.out;
  EXPECT_TRUE(has(run, "SKIP  MQTT endpoint: not known yet")) << run.out;
  EXPECT_TRUE(cloud_.Endpoint().BootstrapRecords().empty()) << "the check registers nothing";

  broker_.Start();
  waitSubscribed(0);
  expectStopsCleanlyOn(SIGTERM);
  run = command("check");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(has(run, "OK    MQTT TLS " + mqttTarget())) << run.out;
  EXPECT_TRUE(has(run, "All checks passed.")) << run.out;

  cloud_.Broker().Stop();
  run = command("check");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(has(run, "OK    bootstrap TLS ")) << run.out;
  EXPECT_TRUE(has(run, "FAIL  MQTT TCP " + mqttTarget() + ": ")) << run.out;
  EXPECT_TRUE(has(run, "      try: nothing answers or a firewall blocks the port")) << run.out;
}

// Each fault is named on its own line with what to try; nothing is registered.
TEST_F(OperatorCommands, CheckNamesEachConfigurationFault) {
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::string extraLines;
    std::vector<std::string> expected;
  };
  const std::string missingCA = (dir_ / "missing.pem").string();
  const std::vector<Case> cases = {
      {"wrong CA file",
       [&](BrokerConfig& c) { c.caFile = missingCA; },
       "",
       {"FAIL  CA certificate file: CA certificate file " + missingCA + ": no such file",
        "FAIL  bootstrap TLS " + bootstrapTarget() + ": ", "try: the certificate's issuer is not trusted"}},
      {"malformed tenant",
       [](BrokerConfig& c) { c.tenant = "acme corp"; },
       "",
       {"FAIL  tenant: the tenant may hold only letters, digits and '-'",
        "SKIP  bootstrap host: no usable tenant"}},
      {"missing token",
       [](BrokerConfig& c) { c.authenticationToken.clear(); },
       "",
       {"FAIL  authentication token: No authentication token specified"}},
      {"misspelt key",
       [](BrokerConfig&) {},
       "  tenant_subdomian: acme\n",
       {"FAIL  configuration keys: unknown: config.tenant_subdomian"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerConfig config = brokerConfig();
    c.change(config);
    writeConfigWith(config, c.extraLines);
    const BrokerRun run = command("check");
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& line : c.expected) EXPECT_TRUE(has(run, line)) << line << "\n" << run.out;
  }
  EXPECT_TRUE(cloud_.Endpoint().BootstrapRecords().empty());
}

// A proxy's refusal is the proxy's, with the fix for it: tinyproxy wanting credentials (407), a
// proxy answering 401, a proxy that is not there.
TEST_F(OperatorCommands, CheckTellsTheProxysRefusalFromTheService) {
  Tinyproxy tinyproxy(dir_ / "tinyproxy", std::make_pair(std::string("broker"), std::string("s3cret")));
  FakeProxy unauthorised("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    int port;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {tinyproxy.Port(),
       {"OK    bootstrap TCP 127.0.0.1:" + std::to_string(tinyproxy.Port()) + " (the proxy)",
        "FAIL  bootstrap proxy CONNECT http://127.0.0.1:" + std::to_string(tinyproxy.Port()) + " to " +
            bootstrapTarget() + ": proxy CONNECT to " + bootstrapTarget() + " failed: 407",
        "try: the proxy wants credentials"}},
      {unauthorised.Port(),
       {"FAIL  bootstrap proxy CONNECT http://127.0.0.1:" + std::to_string(unauthorised.Port()),
        "failed: 401 Unauthorized", "try: the proxy wants credentials"}},
      {9,
       {"FAIL  bootstrap TCP 127.0.0.1:9 (the proxy): dial proxy 127.0.0.1:9: ",
        "try: the proxy does not answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    writeConfigWith(brokerConfig(),
                    "  http_proxy:\n    host: 127.0.0.1\n    port: " + std::to_string(c.port) + "\n");
    const BrokerRun run = command("check");
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& line : c.expected) EXPECT_TRUE(has(run, line)) << line << "\n" << run.out;
  }
}

// "status" reads what the running broker keeps beside its log: its state, its clients, the last
// request, and whether the process is still there.
TEST_F(OperatorCommands, StatusFollowsTheBroker) {
  BrokerRun run = command("status");
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: unknown: no status file at ")) << run.out;

  broker_.WriteScript("checkout", "printf 'st-secret'");
  extraSecrets_.push_back("st-secret");
  start(brokerConfig({"checkout"}));
  const IssuedClient client = waitSubscribed(0);
  expectAnswered(client, checkout("st-1", "checkout"), "st-1");
  ASSERT_TRUE(broker_.WaitForRecord("broker response"));

  run = command("status");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: connected: 1 client; last request ")) << run.out;
  EXPECT_TRUE(has(run, "process: " + std::to_string(broker_.Pid()) + " running")) << run.out;
  EXPECT_TRUE(has(run, "  " + client.info.clientID + " connected " + mqttTarget() + " since ")) << run.out;
  EXPECT_TRUE(has(run, " st-1 SUCCESS\n")) << run.out;
  for (const std::string& secret : {token_, std::string("st-secret")}) {
    EXPECT_EQ(ReadFile(broker_.LogFile().parent_path() / "halvern-broker.status.json").find(secret),
              std::string::npos);
  }

  expectStopsCleanlyOn(SIGTERM);
  run = command("status");
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: stopped\n")) << run.out;
  EXPECT_TRUE(has(run, "clients: none")) << run.out;
}

}  // namespace
}  // namespace halvern::testing
