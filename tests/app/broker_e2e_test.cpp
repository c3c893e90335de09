#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "e2e_fixture.h"
#include "support/notify_socket.h"

namespace halvern::testing {
namespace {

class StopSignal : public BrokerE2E, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, ACheckoutIsAnsweredThenTheSignalStopsTheBroker) {
  broker_.WriteScript("checkout", R"(printf 'password-for-%s' "$ACCOUNT")");
  start(brokerConfig({"checkout"}));
  const IssuedClient client = waitSubscribed(0);
  ASSERT_TRUE(cloud_.CheckAuthorizer(client).has_value());

  const std::string account = cloud_.SealEnvironmentValue(client, "svc-backup");
  extraSecrets_.push_back(account);
  const auto response = expectAnswered(
      client,
      checkout("e2e-1", "checkout", 20, R"(,"encrypted_environment":{"ACCOUNT":")" + account + R"("})"),
      "e2e-1");
  EXPECT_EQ(response.credential, "password-for-svc-backup");
  EXPECT_EQ(response.clientID, client.info.clientID);
  extraSecrets_.push_back("password-for-svc-backup");

  expectStopsCleanlyOn(GetParam());
  // The client left mosquitto in order: unsubscribed, then a DISCONNECT.
  EXPECT_TRUE(cloud_.Broker().WaitForLog("Received UNSUBSCRIBE from " + client.info.clientID));
  EXPECT_TRUE(cloud_.Broker().WaitForLog("Client " + client.info.clientID + " disconnected."));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) { return test.param == SIGINT ? "Interrupt" : "Terminate"; });

// Under systemd: READY=1 once the first client is subscribed, STOPPING=1 as the stop begins, and
// the short state in STATUS= all along, for systemctl status.
TEST_F(BrokerE2E, SystemdHearsReadyOnceSubscribedAndStoppingAtTheStop) {
  NotifySocket notify((dir_ / "notify.sock").string());
  std::vector<std::string> statuses;
  auto next = [&] {
    for (;;) {
      std::string message = notify.Receive();
      if (!message.starts_with("STATUS=")) return message;
      statuses.push_back(message);
    }
  };
  broker_.WriteScript("checkout", "printf ok");
  start(brokerConfig({"checkout"}), {{"NOTIFY_SOCKET", notify.Address()}});
  EXPECT_EQ(next(), "READY=1");
  // The file, not the output that a thread of this test reads at its own pace: the broker flushes
  // its records before it reports, so the file holds the record by now.
  EXPECT_NE(broker_.LogFileText().find("Subscribed to topic"), std::string::npos)
      << "ready before subscribed";
  waitSubscribed(0);

  broker_.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(broker_.WaitExit(60s), 0);
  for (auto& message : notify.Pending()) {
    EXPECT_TRUE(message.starts_with("STATUS=")) << message;
    statuses.push_back(message);
  }
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_TRUE(statuses.front().starts_with("STATUS=connecting")) << statuses.front();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "STATUS=connected: 1 client"), statuses.end());
  EXPECT_EQ(statuses.back(), "STATUS=stopped");
}

// Each thread of a running broker is named after its job, so that top -H, a debugger and a crash
// dump tell them apart: only the main thread keeps the program's name. Threads start with their
// work, so the idle broker keeps few.
TEST_F(BrokerE2E, EveryThreadIsNamedAfterItsJob) {
  broker_.WriteScript("checkout", "printf ok");
  start(brokerConfig({"checkout"}));
  const IssuedClient client = waitSubscribed(0);
  const auto threads = [&] {
    std::map<std::string, int> names;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(broker_.Pid()) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    return names;
  };
  const auto listing = [](const std::map<std::string, int>& names) {
    std::string text;
    for (const auto& [name, count] : names) text += " " + name + " x" + std::to_string(count);
    return text;
  };

  // Idle: the threads that wait for the connection, the signals, the timers and the log; the
  // workers start with the first request.
  auto names = threads();
  int total = 0;
  for (const auto& [name, count] : names) total += count;
  EXPECT_LT(total, 18) << listing(names);
  const std::string program = std::filesystem::path(HALVERN_BROKER_EXE).filename().string().substr(0, 15);
  EXPECT_EQ(names[program], 1) << listing(names);
  for (const char* job :
       {"mqtt-io", "mqtt-deliver", "mqtt-connect", "start-up", "signals", "timers", "log-writer"}) {
    EXPECT_GE(names[job], 1) << job << listing(names);
  }
  EXPECT_EQ(names["worker-1"], 0) << listing(names);

  expectAnswered(client, checkout("e2e-named", "checkout"), "e2e-named");
  names = threads();
  EXPECT_EQ(names["worker-1"], 1) << listing(names);
  expectStopsCleanlyOn(SIGTERM);
}

// The stop waits for a request whose script still runs; a second signal meanwhile changes nothing.
TEST_F(BrokerE2E, ASecondSignalDuringTheStopChangesNothing) {
  gateScript("hold", "held-credential");
  start(brokerConfig({"hold"}));
  const IssuedClient client = waitSubscribed(0);
  ASSERT_TRUE(cloud_.SendRequest(client, checkout("e2e-held", "hold", 60), 120).has_value());
  ASSERT_TRUE(waitRunning("hold"));

  broker_.Signal(SIGTERM);
  ASSERT_TRUE(broker_.WaitForRecord("Server access broker shutdown initiated..."));
  broker_.Signal(SIGINT);
  broker_.Signal(SIGTERM);
  EXPECT_TRUE(broker_.Running());
  open("hold");

  const auto response = expectResponse("e2e-held");
  EXPECT_EQ(response.credential, "held-credential");
  EXPECT_EQ(broker_.WaitExit(60s), 0);
  EXPECT_EQ(broker_.CountRecords("Received signal, initiating shutdown"), 1u);
  EXPECT_EQ(broker_.CountRecords("Received signal, initiating shutdown", {{"signal", "terminated"}}), 1u);
  EXPECT_EQ(broker_.CountRecords("Server access broker shutdown initiated..."), 1u);
  ASSERT_TRUE(broker_.IndexOf("broker response").has_value());
  EXPECT_LT(*broker_.IndexOf("broker response"),
            *broker_.IndexOf("Server access broker shutdown successful."));
}

TEST_F(BrokerE2E, AFailingTokenGeneratorEndsTheStartBeforeAnyConnection) {
  broker_.WriteScript("token", "echo 'vault unreachable' >&2\nexit 3");
  BrokerConfig config = brokerConfig();
  config.authenticationToken.clear();
  config.authenticationTokenGenerator = "token";
  start(config);

  EXPECT_EQ(broker_.WaitExit(), 2);
  const std::string err = broker_.Stderr();
  EXPECT_TRUE(err.starts_with("Authentication token script token.sh failed with exit value 3.")) << err;
  EXPECT_NE(err.find("vault unreachable"), std::string::npos) << err;
  EXPECT_TRUE(broker_.IndexOf("Halvern broker starting").has_value());
  EXPECT_FALSE(broker_.IndexOf("Starting Halvern server access broker....").has_value());
  EXPECT_TRUE(cloud_.Endpoint().Records().empty());
  EXPECT_EQ(cloud_.Broker().Log().find(cloud_.Tenant() + "-broker"), std::string::npos);
}

TEST_F(BrokerE2E, BootstrapBacksOffWhileTheEndpointIsDownThenConnects) {
  broker_.WriteScript("checkout", "printf 'after-the-outage'");
  cloud_.Endpoint().Stop();
  start(brokerConfig({"checkout"}));
  ASSERT_TRUE(broker_.WaitForRecords("Broker bootstrap failed", 2));
  EXPECT_FALSE(broker_.IndexOf("Subscribed to topic").has_value());
  // Where it registers is said once; each retry carries its number.
  EXPECT_EQ(broker_.CountRecords("Bootstrap endpoint", {{"url", cloud_.BootstrapURL()}, {"proxy", "none"}}),
            1u)
      << broker_.Stdout();
  EXPECT_EQ(broker_.CountRecords("Broker bootstrap failed", {{"attempt", "1"}}), 1u);
  EXPECT_EQ(broker_.CountRecords("Broker bootstrap failed", {{"attempt", "2"}}), 1u);
  cloud_.Endpoint().Start();

  const IssuedClient client = waitSubscribed(0);
  EXPECT_EQ(expectAnswered(client, checkout("e2e-outage", "checkout"), "e2e-outage").credential,
            "after-the-outage");
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 1u);
  expectStopsCleanlyOn(SIGINT);
}

// A stop before the first connection: during a bootstrap the service stalls, or while the endpoint
// is down. The stop does not wait for the exchange, nothing is logged after its last record, and
// the stop itself is no error.
TEST_F(BrokerE2E, AStopBeforeTheFirstConnectionNeitherWaitsNorFails) {
  for (const bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "stalled bootstrap" : "endpoint down");
    BrokerUnderTest run(HALVERN_BROKER_EXE, dir_ / (stalled ? "stalled" : "down"));
    if (stalled) {
      cloud_.Endpoint().SetStallDuration(60s);
      cloud_.Endpoint().StallNext();
    } else {
      cloud_.Endpoint().Stop();
    }
    run.WriteConfig(brokerConfig());
    run.Start();
    if (stalled) {
      ASSERT_TRUE(cloud_.Endpoint().WaitForRecords(1, 30s)) << "the stalled POST";
    } else {
      ASSERT_TRUE(run.WaitForRecords("Broker bootstrap failed", 2));
    }
    const auto stoppedAt = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(60s), 0) << run.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 15s) << "not the exchange's 20 s limit";
    EXPECT_EQ(run.IndexOf("Server access broker shutdown successful."), run.LineCount() - 1) << run.Stdout();
    EXPECT_FALSE(run.IndexOf("Exception encountered during broker startup")) << run.Stdout();
    EXPECT_FALSE(run.IndexOf("Broker startup failed"));
    if (stalled) {
      for (const auto& line : run.Lines()) {
        EXPECT_TRUE(line.find("level=ERROR") == std::string::npos &&
                    line.find("\"level\":\"ERROR\"") == std::string::npos)
            << line;
      }
    }
    if (!stalled) cloud_.Endpoint().Start();
  }
}

// The most common fault in the field: HTTPS passes, the MQTT port does not. The first failure
// shows at the default level at once, with its cause; the recovery is told too.
TEST_F(BrokerE2E, AnUnreachableMQTTServerIsToldAtOnceWithItsCause) {
  broker_.WriteScript("checkout", "printf ok");
  cloud_.Broker().Stop();
  start(brokerConfig({"checkout"}));
  auto failed = broker_.WaitForRecord("MQTT connection failed; retrying");
  ASSERT_TRUE(failed) << broker_.Stdout();
  EXPECT_NE(failed->find("level=WARN"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("refused"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("server=tls://127.0.0.1:"), std::string::npos) << *failed;
  // The file has its own writer: the record reaches it a moment later.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (broker_.LogFileText().find("MQTT connection failed; retrying") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(broker_.LogFileText().find("MQTT connection failed; retrying"), std::string::npos);

  cloud_.RestartBroker();
  EXPECT_TRUE(broker_.WaitForRecord("MQTT connection restored", {}, 60s)) << broker_.Stdout();
  EXPECT_EQ(broker_.CountRecords("MQTT connection failed; retrying"), 1u);
  expectStopsCleanlyOn(SIGTERM);
}

// mosquitto goes away under a running request: the client comes back by itself, with neither a new
// bootstrap nor a lost response.
TEST_F(BrokerE2E, ReconnectsByItselfWhenMosquittoComesBack) {
  gateScript("hold", "held-across-restart");
  broker_.WriteScript("checkout", "printf 'after-restart'");
  start(brokerConfig({"hold", "checkout"}));
  const IssuedClient client = waitSubscribed(0);
  ASSERT_TRUE(cloud_.SendRequest(client, checkout("e2e-held", "hold", 60), 120).has_value());
  ASSERT_TRUE(waitRunning("hold"));

  cloud_.Broker().Stop();
  ASSERT_TRUE(broker_.WaitForRecord("Broker disconnected", {{"reasonCode", "128"}}));
  open("hold");
  ASSERT_TRUE(broker_.WaitForRecord("No active MQTT client; waiting for reconnection before publishing"));
  cloud_.RestartBroker();

  ASSERT_TRUE(broker_.WaitForRecords("Connection success", 2, {{"clientID", client.info.clientID}}, 60s));
  EXPECT_EQ(expectResponse("e2e-held").credential, "held-across-restart");
  EXPECT_EQ(expectAnswered(client, checkout("e2e-after", "checkout"), "e2e-after").credential,
            "after-restart");
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 1u);
  expectStopsCleanlyOn(SIGTERM);
}

}  // namespace
}  // namespace halvern::testing
