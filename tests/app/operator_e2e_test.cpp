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
  BrokerRun Command(const std::string& name) {
    return RunProgram(HALVERN_BROKER_EXE, {name},
                      {{"HALVERN_BROKER_CONFIG", broker.ConfigPath().string()},
                       {"HALVERN_BROKER_LOG_FILE", broker.LogFile().string()}},
                      dir.path());
  }
  // The configuration with lines added to its "config" mapping.
  void WriteConfigWith(const BrokerConfig& config, const std::string& lines) {
    broker.WriteConfig(config);
    std::string yaml = ReadFile(broker.ConfigPath());
    yaml.replace(yaml.find("config:\n"), 8, "config:\n" + lines);
    broker.WriteConfig(yaml);
  }
  static bool Has(const BrokerRun& run, const std::string& text) {
    return run.out.find(text) != std::string::npos;
  }

  std::string BootstrapTarget() const {
    return cloud.Tenant() + ".localhost:" + std::to_string(cloud.BootstrapPort());
  }
  std::string MQTTTarget() { return "127.0.0.1:" + std::to_string(cloud.Broker().port()); }
};

// A broker that has run once recorded its MQTT endpoint: the check then tries that road too. A
// blocked MQTT port, the most common fault behind a proxy or firewall, shows as its own line.
TEST_F(OperatorCommands, CheckPassesThenFindsTheBlockedMQTTPort) {
  broker.WriteConfig(Config());
  BrokerRun run = Command("check");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(Has(run, "OK    bootstrap TLS " + BootstrapTarget())) << run.out;
  EXPECT_TRUE(Has(run, "SKIP  MQTT endpoint: not known yet")) << run.out;
  EXPECT_TRUE(cloud.Endpoint().BootstrapRecords().empty()) << "the check registers nothing";

  broker.Start();
  WaitSubscribed(0);
  ExpectStopsCleanlyOn(SIGTERM);
  run = Command("check");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(Has(run, "OK    MQTT TLS " + MQTTTarget())) << run.out;
  EXPECT_TRUE(Has(run, "All checks passed.")) << run.out;

  cloud.Broker().Stop();
  run = Command("check");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(Has(run, "OK    bootstrap TLS ")) << run.out;
  EXPECT_TRUE(Has(run, "FAIL  MQTT TCP " + MQTTTarget() + ": ")) << run.out;
  EXPECT_TRUE(Has(run, "      try: nothing answers or a firewall blocks the port")) << run.out;
}

// Each fault is named on its own line with what to try; nothing is registered.
TEST_F(OperatorCommands, CheckNamesEachConfigurationFault) {
  struct Case {
    std::string name;
    std::function<void(BrokerConfig&)> change;
    std::string extraLines;
    std::vector<std::string> expected;
  };
  const std::string missingCA = (dir / "missing.pem").string();
  const std::vector<Case> cases = {
      {"wrong CA file",
       [&](BrokerConfig& c) { c.caFile = missingCA; },
       "",
       {"FAIL  CA certificate file: CA certificate file " + missingCA + ": no such file",
        "FAIL  bootstrap TLS " + BootstrapTarget() + ": ", "try: the certificate's issuer is not trusted"}},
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
    BrokerConfig config = Config();
    c.change(config);
    WriteConfigWith(config, c.extraLines);
    const BrokerRun run = Command("check");
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& line : c.expected) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
  }
  EXPECT_TRUE(cloud.Endpoint().BootstrapRecords().empty());
}

// A proxy's refusal is the proxy's, with the fix for it: tinyproxy wanting credentials (407), a
// proxy answering 401, a proxy that is not there.
TEST_F(OperatorCommands, CheckTellsTheProxysRefusalFromTheService) {
  Tinyproxy tinyproxy(dir / "tinyproxy", std::make_pair(std::string("broker"), std::string("s3cret")));
  FakeProxy unauthorised("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    int port;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {tinyproxy.port(),
       {"OK    bootstrap TCP 127.0.0.1:" + std::to_string(tinyproxy.port()) + " (the proxy)",
        "FAIL  bootstrap proxy CONNECT http://127.0.0.1:" + std::to_string(tinyproxy.port()) + " to " +
            BootstrapTarget() + ": proxy CONNECT to " + BootstrapTarget() + " failed: 407",
        "try: the proxy wants credentials"}},
      {unauthorised.port(),
       {"FAIL  bootstrap proxy CONNECT http://127.0.0.1:" + std::to_string(unauthorised.port()),
        "failed: 401 Unauthorized", "try: the proxy wants credentials"}},
      {9,
       {"FAIL  bootstrap TCP 127.0.0.1:9 (the proxy): dial proxy 127.0.0.1:9: ",
        "try: the proxy does not answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    WriteConfigWith(Config(),
                    "  http_proxy:\n    host: 127.0.0.1\n    port: " + std::to_string(c.port) + "\n");
    const BrokerRun run = Command("check");
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& line : c.expected) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
  }
}

// "status" reads what the running broker keeps beside its log: its state, its clients, the last
// request, and whether the process is still there.
TEST_F(OperatorCommands, StatusFollowsTheBroker) {
  BrokerRun run = Command("status");
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: unknown: no status file at ")) << run.out;

  broker.WriteScript("checkout", "printf 'st-secret'");
  extraSecrets.push_back("st-secret");
  Start(Config({"checkout"}));
  const IssuedClient client = WaitSubscribed(0);
  ExpectAnswered(client, Checkout("st-1", "checkout"), "st-1");
  ASSERT_TRUE(broker.WaitForRecord("broker response"));

  run = Command("status");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: connected: 1 client; last request ")) << run.out;
  EXPECT_TRUE(Has(run, "process: " + std::to_string(broker.Pid()) + " running")) << run.out;
  EXPECT_TRUE(Has(run, "  " + client.info.ClientID + " connected " + MQTTTarget() + " since ")) << run.out;
  EXPECT_TRUE(Has(run, " st-1 SUCCESS\n")) << run.out;
  for (const std::string& secret : {token, std::string("st-secret")}) {
    EXPECT_EQ(ReadFile(broker.LogFile().parent_path() / "halvern-broker.status.json").find(secret),
              std::string::npos);
  }

  ExpectStopsCleanlyOn(SIGTERM);
  run = Command("status");
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_TRUE(run.out.starts_with("state: stopped\n")) << run.out;
  EXPECT_TRUE(Has(run, "clients: none")) << run.out;
}

}  // namespace
}  // namespace halvern::testing
