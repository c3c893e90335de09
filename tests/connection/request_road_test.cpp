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
  settings.tls = httpclient::customTLSConfig(caFile.string());
  return httpclient::Client::WithSettings(std::move(settings), httpclient::kBootstrapTimeLimit);
}

class RequestRoadTest : public ::testing::Test {
 protected:
  RequestRoadTest() : cloud(dir / "cloud"), bootstrapper(trusting(cloud.CAFile())) {
    bootstrapper.BaseURL = cloud.BootstrapURL();
    bootstrapper.AuthHeader = cloud.Token();
    bootstrapper.BrokerAuthHeader = cloud.Token();
    bootstrapper.TLSConfig = httpclient::customTLSConfig(cloud.CAFile().string());
    bootstrapper.BuildBootstrapRequest = [](const std::string& key) -> util::Result<model::BootstrapRequest> {
      return model::BootstrapRequest{.BrokerName = "road", .Version = "3.1.0", .SharedKey = key};
    };
    bootstrapper.OnConnectionSuccess = [this](const mqtt::clientID&) { publisher.NotifyClientConnected(); };
    bootstrapper.LifecycleCtx = lifetime;

    executor::RequestExecutor::CommandRetrieverMap retrievers{
        {std::string(model::kCategoryPermission),
         std::make_shared<halvern::testing::ScriptByName>(scripts.path())}};
    executor::RequestExecutor::ActionExecutorMap actions{
        {std::string(model::kActionCheckout), std::make_shared<executor::DefaultActionExecutor>(commands)}};
    handler = std::make_unique<pipeline::MessageHandler>(
        std::make_shared<executor::RequestExecutor>(retrievers, actions), inUse, tracker, publisher, nullptr);
  }
  ~RequestRoadTest() override {
    publisher.Close();
    handler.reset();
    lifetime.Cancel();
  }

  // What the connection manager does with a new client: register it, attach the handler.
  mqtt::BrokerClientPtr Connect() {
    auto result = bootstrapper.Bootstrap(util::Context::Background().WithTimeout(30s));
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    auto client = result->Client;
    inUse.Add(client->Serial);
    publisher.AddContext(client);
    client->Client->AddOnPublishReceived(
        [this, serial = client->Serial](const mqtt5::Publish& p) -> util::Result<bool> {
          handler->HandleMessage(serial, p.payload, p.properties.message_expiry_interval.value_or(60));
          return true;
        });
    return client;
  }
  void Script(const std::string& name, const std::string& body) {
    WriteFile(scripts / (name + ".sh"), "#!/bin/sh\n" + body + "\n", 0755);
  }
  static std::string Checkout(const std::string& id, const std::string& script,
                              const std::string& extra = "") {
    return R"({"messageId":")" + id + R"(","permission":{"name":")" + script +
           R"(","action":"CHECKOUT","timeout":20})" + extra + "}";
  }
  bool Eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Everything logged, in both record formats, holds none of the exchange's secrets.
  void ExpectNoSecretLogged(const std::vector<std::string>& extra = {}) {
    std::string all;
    for (const auto& r : logs.Records()) all += logging::FormatText(r) + logging::FormatJSON(r);
    auto secrets = cloud.Secrets();
    secrets.insert(secrets.end(), extra.begin(), extra.end());
    for (const auto& secret : secrets) {
      if (secret.size() >= 8) {
        EXPECT_EQ(all.find(secret), std::string::npos) << "logged: " << secret;
      }
    }
  }

  TempDir dir;
  LogCapture logs;
  CloudStandIn cloud;
  Bootstrapper bootstrapper;
  util::Context lifetime = util::Context::Background().WithCancel();
  TempDir scripts;
  executor::CommandExecutor commands;
  pipeline::InUseManager inUse;
  pipeline::RequestTracker tracker;
  pipeline::Publisher publisher;
  std::unique_ptr<pipeline::MessageHandler> handler;
};

TEST_F(RequestRoadTest, ACheckoutTravelsFromTheServiceToItsOpenedCredential) {
  Script("checkout", R"(printf 'password-for-%s' "$ACCOUNT")");
  auto client = Connect();
  const auto issued = cloud.Client(0);
  EXPECT_EQ(issued.info.ClientID, client->ID);
  ASSERT_TRUE(cloud.CheckAuthorizer(issued).has_value());

  const std::string account = cloud.SealEnvironmentValue(issued, "svc-backup");
  ASSERT_TRUE(cloud
                  .SendRequest(issued,
                               Checkout("road-1", "checkout",
                                        R"(,"encrypted_environment":{"ACCOUNT":")" + account + R"("})"),
                               45)
                  .has_value());
  auto response = cloud.WaitResponse("road-1");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.Status, model::Status::Success);
  EXPECT_EQ(response->clientID, client->ID);
  EXPECT_EQ(response->credential, "password-for-svc-backup");
  EXPECT_FALSE(response->message.retain);
  ExpectNoSecretLogged({"password-for-svc-backup"});
}

// A response whose script runs while mosquitto restarts goes out once the client is back.
TEST_F(RequestRoadTest, AResponseWaitsAcrossABrokerRestart) {
  Script("hold", R"(touch "$MARK/running"; while [ ! -e "$MARK/release" ]; do sleep 0.05; done; echo done)");
  auto client = Connect();
  const std::string mark =
      R"(,"environment":{"MARK":")" + util::Base64Encode(scripts.path().string()) + R"("})";
  ASSERT_TRUE(cloud.SendRequest(0, Checkout("road-2", "hold", mark), 120).has_value());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(scripts / "running"); }));

  cloud.Broker().Stop();
  ASSERT_TRUE(Eventually([&] { return !client->IsLive(); }));
  WriteFile(scripts / "release", "");
  ASSERT_TRUE(Eventually([&] {
    return logs.Find("No active MQTT client; waiting for reconnection before publishing").has_value();
  }));
  cloud.RestartBroker();

  auto response = cloud.WaitResponse("road-2", 60s);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.Status, model::Status::Success);
  EXPECT_EQ(response->credential, "done\n");
}

// The client that received the request is closed meanwhile: another live client answers, with its
// own topic and keys.
TEST_F(RequestRoadTest, AnotherClientAnswersWhenTheReceiverIsClosed) {
  Script("hold",
         R"(touch "$MARK/running"; while [ ! -e "$MARK/release" ]; do sleep 0.05; done; echo second)");
  auto first = Connect();
  auto second = Connect();
  ASSERT_NE(first->ID, second->ID);
  const std::string mark =
      R"(,"environment":{"MARK":")" + util::Base64Encode(scripts.path().string()) + R"("})";
  ASSERT_TRUE(cloud.SendRequest(0, Checkout("road-3", "hold", mark), 120).has_value());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(scripts / "running"); }));
  publisher.RemoveContext(first->Serial);
  WriteFile(scripts / "release", "");

  auto response = cloud.WaitResponse("road-3");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->clientID, second->ID);
  EXPECT_EQ(response->credential, "second\n");
  EXPECT_TRUE(logs.Find("Original client disconnected. Publishing response on active client."));
}

// A request retained on the topic arrives right after the SUBACK, while the manager is still
// putting the new client into service: it is run and answered, not dropped.
TEST_F(RequestRoadTest, ARequestDeliveredRightAfterTheSubscriptionIsAnswered) {
  Script("ok", "printf retained");
  // Runs before the bootstrap answer leaves, so the request is retained before the broker subscribes.
  cloud.Endpoint().Observe([this](const halvern::testing::BootstrapRecord&,
                                  const devkit::IssuedClient* issued) {
    if (issued == nullptr) return;
    auto sealed = devkit::SealRequest(*issued, Checkout("retained-1", "ok"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(cloud.Service().Publish(issued->info.RequestTopic, *sealed, 60, 1, 10s, true).has_value());
  });
  // Scheduling the rotation takes its time, as starting a timer thread may on a busy machine.
  struct SlowTimers : util::Clock {
    wall_time WallNow() const override { return util::SystemClock().WallNow(); }
    steady_time SteadyNow() const override { return util::SystemClock().SteadyNow(); }
    bool SleepFor(const util::Context& ctx, duration d) override {
      return util::SystemClock().SleepFor(ctx, d);
    }
    std::unique_ptr<Timer> AfterFunc(duration d, std::function<void()> fn) override {
      std::this_thread::sleep_for(300ms);
      return util::SystemClock().AfterFunc(d, std::move(fn));
    }
  } slowTimers;
  Manager manager(bootstrapper, inUse, publisher, handler.get(), slowTimers);
  ASSERT_TRUE(manager.RetryConnect(lifetime).has_value());

  auto response = cloud.WaitResponse("retained-1");
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->response.Status, model::Status::Success);
  EXPECT_EQ(response->credential, "retained");
  EXPECT_FALSE(logs.Find("Broker shutting down. Ignoring broker request after shutdown started"));
  manager.Shutdown();
}

}  // namespace
}  // namespace halvern::connection
