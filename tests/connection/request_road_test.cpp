// The road of a request against the local stand-in of the cloud service: a real bootstrap, a real
// mosquitto over TLS, requests sealed and responses opened by the service's own (non-Halvern) MQTT
// client, real scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "connection/bootstrapper.h"
#include "connection/manager.h"
#include "executor/command_executor.h"
#include "executor/default_action_executor.h"
#include "kit/service_messages.h"
#include "logging/record_format.h"
#include "pipeline/message_handler.h"
#include "support/cloud_stand_in.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/script_by_name.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace halvern::connection {
namespace {

using halvern::testing::CloudStandIn;
using halvern::testing::LogCapture;
using halvern::testing::TempDir;
using halvern::testing::WriteFile;
using namespace std::chrono_literals;

httpclient::Client trusting(const std::filesystem::path& caFile) {
  httpclient::Client::Settings settings;
  settings.tls = httpclient::CustomTLSConfig(caFile.string());
  return httpclient::Client::WithSettings(std::move(settings), httpclient::kBootstrapTimeLimit);
}

class RequestRoadTest : public ::testing::Test {
 protected:
  // Relies on declaration order: cloud_ needs dir_, and its CA file must be known before
  // bootstrapper_ is built from it.
  RequestRoadTest() : cloud_(dir_ / "cloud"), bootstrapper_(trusting(cloud_.CAFile())) {
    bootstrapper_.baseURL = cloud_.BootstrapURL();
    bootstrapper_.authHeader = cloud_.Token();
    bootstrapper_.brokerAuthHeader = cloud_.Token();
    bootstrapper_.tlsConfig = httpclient::CustomTLSConfig(cloud_.CAFile().string());
    // Only the shared key differs between bootstraps; name and version are fixed, so nothing here
    // depends on the machine's configuration.
    bootstrapper_.buildBootstrapRequest =
        [](const std::string& key) -> util::Result<model::BootstrapRequest> {
      return model::BootstrapRequest{.brokerName = "road", .version = "3.1.0", .sharedKey = key};
    };
    bootstrapper_.onConnectionSuccess = [this](const mqtt::ClientID&) { publisher_.NotifyClientConnected(); };
    bootstrapper_.lifecycleCtx = lifetime_;

    // A request's permission name picks the script: ScriptByName looks in scripts_, which script()
    // fills, and commands_ runs what it finds.
    executor::RequestExecutor::CommandRetrieverMap retrievers{
        {std::string(model::kCategoryPermission),
         std::make_shared<halvern::testing::ScriptByName>(scripts_.Path())}};
    executor::RequestExecutor::ActionExecutorMap actions{
        {std::string(model::kActionCheckout), std::make_shared<executor::DefaultActionExecutor>(commands_)}};
    handler_ = std::make_unique<pipeline::MessageHandler>(
        std::make_shared<executor::RequestExecutor>(retrievers, actions), inUse_, tracker_, publisher_,
        nullptr);
  }
  // The order is deliberate: the publisher closes while the handler still exists, the handler goes
  // while the tracker and publisher it was built with are alive, and the context given to the
  // bootstrapper ends last.
  ~RequestRoadTest() override {
    publisher_.Close();
    handler_.reset();
    lifetime_.Cancel();
  }

  // What the connection manager does with a new client: register it, attach the handler.
  mqtt::BrokerClientPtr connect() {
    auto result = bootstrapper_.Bootstrap(util::Context::Background().WithTimeout(30s));
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    auto client = result->client;
    // Both registrations come before the handler is attached, so a request that arrives at once
    // finds its client already known to inUse_ and publisher_.
    inUse_.Add(client->serial);
    publisher_.AddContext(client);
    // Captures the serial, not the client: a callback that held the client would be stored inside
    // the very object it keeps alive.
    client->client->AddOnPublishReceived(
        [this, serial = client->serial](const mqtt5::Publish& p) -> util::Result<bool> {
          // A message without an expiry interval is treated as valid for 60 s.
          handler_->HandleMessage(serial, p.payload, p.properties.messageExpiryInterval.value_or(60));
          return true;
        });
    return client;
  }
  void script(const std::string& name, const std::string& body) {
    WriteFile(scripts_ / (name + ".sh"), "#!/bin/sh\n" + body + "\n", 0755);
  }
  // Builds the JSON by plain concatenation, so arguments must need no escaping and a non-empty
  // extra must start with a comma. For example, ("a", "ok") gives
  // {"messageId":"a","permission":{"name":"ok","action":"CHECKOUT","timeout":20}}.
  static std::string checkout(const std::string& id, const std::string& script,
                              const std::string& extra = "") {
    return R"({"messageId":")" + id + R"(","permission":{"name":")" + script +
           R"(","action":"CHECKOUT","timeout":20})" + extra + "}";
  }
  static bool eventually(const std::function<bool()>& condition) {
    return halvern::testing::Eventually(condition, 30s);
  }
  // Everything logged, in both record formats, holds none of the exchange's secrets.
  void expectNoSecretLogged(const std::vector<std::string>& extra = {}) {
    std::string all;
    for (const auto& r : logs_.Records()) all += logging::FormatText(r) + logging::FormatJSON(r);
    auto secrets = cloud_.Secrets();
    secrets.insert(secrets.end(), extra.begin(), extra.end());
    for (const auto& secret : secrets) {
      // Values under 8 characters are skipped, since so short a string can turn up in a log by
      // chance.
      if (secret.size() >= 8) {
        EXPECT_EQ(all.find(secret), std::string::npos) << "logged: " << secret;
      }
    }
  }

  TempDir dir_;
  // Declared before cloud_ and the rest, so the capture is already in place while they are
  // constructed and still there while they are destroyed.
  LogCapture logs_;
  CloudStandIn cloud_;
  Bootstrapper bootstrapper_;
  util::Context lifetime_ = util::Context::Background().WithCancel();
  TempDir scripts_;
  executor::CommandExecutor commands_;
  pipeline::InUseManager inUse_;
  pipeline::RequestTracker tracker_;
  pipeline::Publisher publisher_;
  // Declared last because it is built with inUse_, tracker_ and publisher_, which therefore
  // outlive it.
  std::unique_ptr<pipeline::MessageHandler> handler_;
};

TEST_F(RequestRoadTest, ACheckoutTravelsFromTheServiceToItsOpenedCredential) {
  script("checkout", R"(printf 'password-for-%s' "$ACCOUNT")");
  auto client = connect();
  const auto issued = cloud_.Client(0);
  EXPECT_EQ(issued.info.clientID, client->id);
  ASSERT_TRUE(cloud_.CheckAuthorizer(issued).has_value());

  // The account name travels sealed for this client. The script only echoes $ACCOUNT, so finding
  // "svc-backup" in the credential shows the value was opened before the script ran.
  const std::string account = cloud_.SealEnvironmentValue(issued, "svc-backup");
  ASSERT_TRUE(cloud_
                  .SendRequest(issued,
                               checkout("road-1", "checkout",
                                        R"(,"encrypted_environment":{"ACCOUNT":")" + account + R"("})"),
                               45)
                  .has_value());
  auto response = cloud_.WaitResponse("road-1");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.status, model::Status::Success);
  EXPECT_EQ(response->clientID, client->id);
  EXPECT_EQ(response->credential, "password-for-svc-backup");
  EXPECT_FALSE(response->message.retain);
  expectNoSecretLogged({"password-for-svc-backup"});
}

// A response whose script runs while mosquitto restarts goes out once the client is back.
TEST_F(RequestRoadTest, AResponseWaitsAcrossABrokerRestart) {
  // The script signals its start with one file and polls for another, so the test decides exactly
  // when the response comes into being.
  script("hold", R"(touch "$MARK/running"; while [ ! -e "$MARK/release" ]; do sleep 0.05; done; echo done)");
  auto client = connect();
  // Values under "environment" are sent base64-encoded; the script sees the decoded directory path
  // in $MARK.
  const std::string mark =
      R"(,"environment":{"MARK":")" + util::Base64Encode(scripts_.Path().string()) + R"("})";
  ASSERT_TRUE(cloud_.SendRequest(0, checkout("road-2", "hold", mark), 120).has_value());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scripts_ / "running"); }));

  cloud_.Broker().Stop();
  // The script is released only once the client has noticed the outage; otherwise the response
  // could be tried on a connection still taken for live.
  ASSERT_TRUE(eventually([&] { return !client->IsLive(); }));
  WriteFile(scripts_ / "release", "");
  // The broker returns only after the publisher has logged that it is waiting, which proves the
  // response went through the waiting path and not straight out.
  ASSERT_TRUE(eventually([&] {
    return logs_.Find("No active MQTT client; waiting for reconnection before publishing").has_value();
  }));
  cloud_.RestartBroker();

  auto response = cloud_.WaitResponse("road-2", 60s);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.status, model::Status::Success);
  // Output is kept as it is, so echo's newline is part of the credential.
  EXPECT_EQ(response->credential, "done\n");
}

// The client that received the request is closed meanwhile: another live client answers, with its
// own topic and keys.
TEST_F(RequestRoadTest, AnotherClientAnswersWhenTheReceiverIsClosed) {
  script("hold",
         R"(touch "$MARK/running"; while [ ! -e "$MARK/release" ]; do sleep 0.05; done; echo second)");
  auto first = connect();
  auto second = connect();
  ASSERT_NE(first->id, second->id);
  const std::string mark =
      R"(,"environment":{"MARK":")" + util::Base64Encode(scripts_.Path().string()) + R"("})";
  ASSERT_TRUE(cloud_.SendRequest(0, checkout("road-3", "hold", mark), 120).has_value());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scripts_ / "running"); }));
  // Takes the receiver away from the publisher while its script still runs, leaving second as the
  // only registered client. The local pointer keeps the first client object itself alive.
  publisher_.RemoveContext(first->serial);
  WriteFile(scripts_ / "release", "");

  auto response = cloud_.WaitResponse("road-3");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->clientID, second->id);
  EXPECT_EQ(response->credential, "second\n");
  EXPECT_TRUE(logs_.Find("Original client disconnected. Publishing response on active client."));
}

// A request retained on the topic arrives right after the SUBACK, while the manager is still
// putting the new client into service: it is run and answered, not dropped.
TEST_F(RequestRoadTest, ARequestDeliveredRightAfterTheSubscriptionIsAnswered) {
  script("ok", "printf retained");
  // Runs before the bootstrap answer leaves, so the request is retained before the broker subscribes.
  cloud_.Endpoint().Observe([this](const halvern::testing::BootstrapRecord&,
                                   const devkit::IssuedClient* issued) {
    // The observer is also called when no client was issued; then there is no topic or key to seal
    // a request for.
    if (issued == nullptr) return;
    auto sealed = devkit::SealRequest(*issued, checkout("retained-1", "ok"));
    // Inside a lambda, ASSERT_TRUE leaves only the lambda; the test itself goes on and would fail
    // later at WaitResponse.
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(cloud_.Service().Publish(issued->info.requestTopic, *sealed, 60, 1, 10s, true).has_value());
  });
  // Scheduling the rotation takes its time, as starting a timer thread may on a busy machine.
  struct SlowTimers : util::Clock {
    WallTime WallNow() const override { return util::SystemClock().WallNow(); }
    SteadyTime SteadyNow() const override { return util::SystemClock().SteadyNow(); }
    bool SleepFor(const util::Context& ctx, Duration d) override {
      return util::SystemClock().SleepFor(ctx, d);
    }
    // The 300 ms pause holds the manager up while it schedules timers, so the retained request
    // arrives before the client is fully in service. The timer then runs normally on the system
    // clock.
    std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
      std::this_thread::sleep_for(300ms);
      return util::SystemClock().AfterFunc(d, std::move(fn));
    }
  } slowTimers;
  // Declared after slowTimers, so the manager is destroyed before the clock it uses. No bootstrap
  // function is passed, so the real bootstrapper does the work.
  Manager manager(bootstrapper_, inUse_, publisher_, handler_.get(), slowTimers);
  ASSERT_TRUE(manager.RetryConnect(lifetime_).has_value());

  auto response = cloud_.WaitResponse("retained-1");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.status, model::Status::Success);
  EXPECT_EQ(response->credential, "retained");
  // A request that came too early must not be turned away as if the broker were shutting down.
  EXPECT_FALSE(logs_.Find("Broker shutting down. Ignoring broker request after shutdown started"));
  manager.Shutdown();
}

}  // namespace
}  // namespace halvern::connection
