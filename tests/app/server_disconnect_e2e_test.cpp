// A server DISCONNECT, from a scripted MQTT server that mosquitto cannot stand in for: "use another
// server" starts everything over with a new bootstrap; "session taken over" is only recorded and
// the client comes back by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "e2e_fixture.h"
#include "mqtt5/fake_server.h"

namespace halvern::testing {
namespace {

namespace m5 = halvern::mqtt5;
using m5::testing::FakeConnection;
using m5::testing::FakeServer;

// How long after granting the subscription the server sends its DISCONNECT: the broker has long
// taken the client into service by then.
constexpr auto kDisconnectDelay = 500ms;

// Serves a connection as a broker would (subscriptions granted, pings answered) until the client
// leaves or the server stops; with disconnectWith, ends it with that DISCONNECT after the SUBACK.
void serve(FakeConnection& c, std::optional<m5::ReasonCode> disconnectWith,
           const std::function<void(const m5::Connect&)>& onConnect) {
  if (!c.Accept()) return;
  onConnect(c.connect);
  while (!c.Closed() && !c.Stopping()) {
    auto packet = c.Read(200ms);
    if (!packet) continue;
    if (auto* subscribe = std::get_if<m5::Subscribe>(&*packet)) {
      m5::Suback ack;
      ack.packetId = subscribe->packetId;
      ack.reasonCodes.assign(subscribe->subscriptions.size(), m5::ReasonCode::GrantedQoS1);
      c.Send(ack);
      if (disconnectWith) {
        std::this_thread::sleep_for(kDisconnectDelay);
        m5::Disconnect disconnect;
        disconnect.reason = *disconnectWith;
        disconnect.properties.reasonString = "scripted";
        c.Send(disconnect);
        c.WaitClosed();
        return;
      }
    } else if (auto* unsubscribe = std::get_if<m5::Unsubscribe>(&*packet)) {
      m5::Unsuback ack;
      ack.packetId = unsubscribe->packetId;
      ack.reasonCodes.assign(unsubscribe->topicFilters.size(), m5::ReasonCode::Success);
      c.Send(ack);
    } else if (std::holds_alternative<m5::Pingreq>(*packet)) {
      c.Send(m5::Pingresp{});
    } else if (std::holds_alternative<m5::Disconnect>(*packet)) {
      return;
    }
  }
}

class ServerDisconnect : public BrokerE2E {
 protected:
  // The first connection that the endpoint hands out points at a scripted server whose first
  // session ends with a DISCONNECT of this code; later ones are served plainly. Later bootstraps
  // get mosquitto.
  void firstClientTo(m5::ReasonCode code) {
    server_ = std::make_unique<FakeServer>(cloud_.CA(), [this, code](FakeConnection& c, int index) {
      serve(c, index == 0 ? std::optional(code) : std::nullopt, [this](const m5::Connect& connect) {
        std::lock_guard lock(mu_);
        connects_.push_back(connect);
      });
    });
    cloud_.Endpoint().Customize([port = server_->Port(), first = std::make_shared<std::atomic<bool>>(true)](
                                    model::ConnectionInfo& info) {
      if (first->exchange(false)) info.mqttEndpoint = "127.0.0.1:" + std::to_string(port);
    });
  }
  std::vector<m5::Connect> connectPackets() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  void TearDown() override {
    for (const auto& connect : connectPackets()) {
      const std::string username = connect.username.value_or("");
      if (auto query = username.find('?'); query != std::string::npos)
        extraSecrets_.push_back(username.substr(query));
    }
    BrokerE2E::TearDown();
  }

  std::unique_ptr<FakeServer> server_;
  std::mutex mu_;
  std::vector<m5::Connect> connects_;
};

TEST_F(ServerDisconnect, UseAnotherServerStartsOverWithANewBootstrap) {
  firstClientTo(m5::ReasonCode::UseAnotherServer);
  broker_.WriteScript("checkout", "printf 'from-the-other-server'");
  start(brokerConfig({"checkout"}));
  const IssuedClient first = cloud_.Client(0);
  ASSERT_TRUE(broker_.WaitForRecord(
      "Broker disconnected",
      {{"clientID", first.info.clientID}, {"reasonCode", "156"}, {"reason", "scripted"}}));

  // The successor first, then the old client leaves.
  const IssuedClient second = waitSubscribed(1);
  EXPECT_TRUE(broker_.WaitForRecord("Unsubscribing MQTT client from request topic",
                                    {{"clientID", first.info.clientID}}));
  EXPECT_EQ(expectAnswered(second, checkout("e2e-moved", "checkout"), "e2e-moved").credential,
            "from-the-other-server");
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 2u);
  expectStopsCleanlyOn(SIGINT);
}

TEST_F(ServerDisconnect, SessionTakenOverIsOnlyRecorded) {
  firstClientTo(m5::ReasonCode::SessionTakenOver);
  start(brokerConfig());
  const IssuedClient client = cloud_.Client(0);
  ASSERT_TRUE(broker_.WaitForRecord("Broker disconnected",
                                    {{"clientID", client.info.clientID}, {"reasonCode", "142"}}));

  // The client's own reconnection brings it back: same identity, session kept, no new bootstrap.
  ASSERT_TRUE(broker_.WaitForRecords("Connection success", 2, {{"clientID", client.info.clientID}}));
  ASSERT_EQ(server_->Connections(), 2);
  EXPECT_FALSE(broker_.IndexOf("Unsubscribing MQTT client from request topic"));
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 1u);

  expectStopsCleanlyOn(SIGTERM);
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 1u);
  const auto connects = connectPackets();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].clientId, client.info.clientID);
  EXPECT_FALSE(connects[1].cleanStart);
}

}  // namespace
}  // namespace halvern::testing
