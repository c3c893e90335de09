// Client rotation and stale credentials in real time, with the shortest timing the service may
// give: a lifetime D of 120 s and an overlap O of 30 s, so a successor comes at 90 s and the old
// client goes at 120 s. Each test takes about two minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "e2e_fixture.h"

namespace halvern::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLifetime = 120;
constexpr std::int64_t kOverlap = 30;

class Rotation : public BrokerE2E {
 protected:
  Rotation() { cloud_.Endpoint().SetTiming(kLifetime, kOverlap); }
};

TEST_F(Rotation, TheSuccessorTakesOverWithoutLosingARequest) {
  gateScript("hold", "held-across-the-switch");
  broker_.WriteScript("checkout", "printf 'answered'");
  start(brokerConfig({"hold", "checkout"}));
  const IssuedClient first = waitSubscribed(0);
  const auto connected = Clock::now();
  // Still running when the old client is closed.
  ASSERT_TRUE(cloud_.SendRequest(first, checkout("e2e-held", "hold", 200), 400).has_value());
  ASSERT_TRUE(waitRunning("hold"));

  ASSERT_TRUE(broker_.WaitForRecord("Replacing MQTT client", {{"clientID", first.info.clientID}}, 120s));
  const auto replacedAfter = Clock::now() - connected;
  const IssuedClient second = waitSubscribed(1);
  // Both serve during the overlap, each answering on its own topic.
  EXPECT_EQ(expectAnswered(first, checkout("e2e-old", "checkout"), "e2e-old").clientID, first.info.clientID);
  EXPECT_EQ(expectAnswered(second, checkout("e2e-new", "checkout"), "e2e-new").clientID,
            second.info.clientID);

  // At D the old client takes no more requests and waits for the one still running.
  ASSERT_TRUE(broker_.WaitForRecord("Unsubscribing MQTT client from request topic",
                                    {{"clientID", first.info.clientID}}, 60s));
  const auto closedAfter = Clock::now() - connected;
  ASSERT_TRUE(broker_.WaitForRecord("Waiting for outstanding broker requests",
                                    {{"clientID", first.info.clientID}, {"attempt", "1"}}));
  EXPECT_TRUE(cloud_.Broker().WaitForLog("Received UNSUBSCRIBE from " + first.info.clientID));
  open("hold");
  const auto held = expectResponse("e2e-held");
  EXPECT_EQ(held.credential, "held-across-the-switch");
  EXPECT_EQ(held.clientID, first.info.clientID) << "answered by the client that received it";
  EXPECT_TRUE(cloud_.Broker().WaitForLog("Client " + first.info.clientID + " disconnected.", 30s));

  EXPECT_EQ(expectAnswered(second, checkout("e2e-after", "checkout"), "e2e-after").credential, "answered");
  EXPECT_EQ(cloud_.Endpoint().BootstrapRecords().size(), 2u);
  // The schedule, with room for a slow machine: D - O after the connection, then D.
  EXPECT_GE(replacedAfter, 85s);
  EXPECT_LT(replacedAfter, 110s);
  EXPECT_GE(closedAfter, 115s);
  EXPECT_LT(closedAfter, 140s);
  expectStopsCleanlyOn(SIGINT);
}

// The client's credentials go stale (at D - O after its bootstrap) while mosquitto is gone: the
// successor cannot connect either, so the handover starts everything over with a new bootstrap,
// which connects once mosquitto is back.
TEST_F(Rotation, StaleCredentialsWhileTheServerIsGoneStartOver) {
  broker_.WriteScript("checkout", "printf 'fresh'");
  start(brokerConfig({"checkout"}), {{"HALVERN_BROKER_LOG_LEVEL", "debug"}});
  const IssuedClient first = waitSubscribed(0);
  const std::string id = first.info.clientID;
  const auto connected = Clock::now();

  // mosquitto goes at 72 s. The client's reconnection attempts then come 0, 1, 3, 7, 15, 31 ... s
  // later: at 87 s still before the deadline at 90 s, at 103 s past it and before the client is
  // closed at 120 s. Any outage beginning between 60 and 89 s puts one attempt in that window.
  std::this_thread::sleep_until(connected + 72s);
  cloud_.Broker().Stop();
  ASSERT_TRUE(broker_.WaitForRecord("Connection failed", {{"clientID", id}}, 10s));
  ASSERT_TRUE(broker_.WaitForRecord("Triggering stale-creds handover",
                                    {{"clientID", id}, {"reason", "bootstrap token past TTL"}}, 60s));
  const auto staleAfter = Clock::now() - connected;
  const auto handover = broker_.WaitForRecord(
      "Stale-creds with no fresh rotation; performing full re-bootstrap", {{"clientID", id}});
  ASSERT_TRUE(handover);
  const std::size_t from =
      *broker_.IndexOf("Stale-creds with no fresh rotation; performing full re-bootstrap");
  ASSERT_TRUE(broker_.WaitForRecord("Retrieving MQTT connection information", {}, 30s, from));

  cloud_.RestartBroker();
  const auto success = broker_.WaitForRecord("Connection success", {}, 60s, from);
  ASSERT_TRUE(success);
  const auto fresh = cloud_.Endpoint().IssuedTo(BrokerUnderTest::AttrOf(*success, "clientID"));
  ASSERT_TRUE(fresh.has_value()) << *success;
  EXPECT_NE(fresh->info.clientID, id);
  EXPECT_EQ(expectAnswered(*fresh, checkout("e2e-fresh", "checkout"), "e2e-fresh").credential, "fresh");

  EXPECT_EQ(broker_.CountRecords("Triggering stale-creds handover", {{"clientID", id}}), 1u);
  EXPECT_GE(staleAfter, 90s);
  expectStopsCleanlyOn(SIGTERM);
}

}  // namespace
}  // namespace halvern::testing
