// Publishing through a real mosquitto: the client chosen, its topic and keys.
#include "pipeline/publisher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pipeline_fixture.h"
#include "support/log_capture.h"
#include "util/fake_clock.h"

namespace halvern::pipeline {
namespace {

using halvern::testing::LogCapture;
using testing::MqttPeer;
using testing::SuccessResponse;
using namespace std::chrono_literals;

class PublisherTest : public ::testing::Test {
 protected:
  MqttPeer peer_;
  // Virtual time that never moves: a publish that sleeps can only be woken.
  util::FakeClock clock_;
  Publisher publisher_{clock_};
  LogCapture logs_;

  Deadline in(std::chrono::milliseconds left) const { return clock_.SteadyNow() + left; }
};

TEST_F(PublisherTest, TheReceivingClientPublishesUnderItsTopicAndKeys) {
  auto c1 = peer_.Connect("c1");
  auto c2 = peer_.Connect("c2");
  publisher_.AddContext(c1);
  publisher_.AddContext(c2);
  auto response = SuccessResponse("m-1", "s3cret\n");
  publisher_.Publish(c1, response, in(30s));

  auto received = peer_.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->topic, "resp/c1");
  EXPECT_EQ(received->response.clientID, "c1");
  EXPECT_EQ(received->response.messageID, "m-1");
  EXPECT_EQ(received->credential, "s3cret\n");
  EXPECT_EQ(response.clientID, "c1") << "the caller's record names the client too";
}

TEST_F(PublisherTest, AnotherLiveClientTakesOverWhenTheReceiverIsGone) {
  auto c1 = peer_.Connect("c1");
  auto c2 = peer_.Connect("c2");
  publisher_.AddContext(c2);  // c1 has been closed and removed
  auto response = SuccessResponse("m-2", "token");
  publisher_.Publish(c1, response, in(30s));

  auto received = peer_.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->topic, "resp/c2");
  EXPECT_EQ(received->response.clientID, "c2");
  EXPECT_EQ(received->credential, "token") << "sealed with c2's credential key";
  auto info = logs_.Find("Original client disconnected. Publishing response on active client.");
  ASSERT_TRUE(info);
  EXPECT_EQ(LogCapture::Attr(*info, "originalID"), "c1");
  EXPECT_EQ(LogCapture::Attr(*info, "activeID"), "c2");
}

// A waiting publish goes out as soon as a client is registered, not only at its next 5 s pass.
TEST_F(PublisherTest, AWaitingPublishWakesWhenAClientArrives) {
  auto c1 = peer_.Connect("c1");
  auto response = SuccessResponse("m-3", "late");
  auto done = std::async(std::launch::async, [&] { publisher_.Publish(nullptr, response, in(60s)); });
  ASSERT_TRUE([&] {
    for (int i = 0;
         i < 1000 && !logs_.Find("No active MQTT client; waiting for reconnection before publishing"); ++i)
      std::this_thread::sleep_for(10ms);
    return logs_.Find("No active MQTT client; waiting for reconnection before publishing").has_value();
  }());
  clock_.WaitForWaiters(1);
  publisher_.AddContext(c1);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "not woken by the registration";
  auto received = peer_.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->response.messageID, "m-3");
}

// Whatever is left of the request's lifetime, down to nothing, a live client gets the packet
// time limit for the publish: a 1.9 s remainder must not become a 1 s or 0 s budget.
TEST_F(PublisherTest, ALiveClientPublishesHoweverLittleTimeIsLeft) {
  auto c1 = peer_.Connect("c1");
  publisher_.AddContext(c1);
  const std::vector<std::pair<const char*, util::Clock::Duration>> cases{
      {"1.9 s", 1900ms}, {"0.9 s", 900ms}, {"none", 0ms}, {"past", -2s}};
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    auto response = SuccessResponse(std::string("m-") + name, "x");
    const auto sent =
        publisher_.Publish(c1, response, in(std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->client, c1->serial);
    auto received = peer_.Next();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->response.messageID, response.messageID);
  }
  EXPECT_FALSE(logs_.Find("Unable to publish broker response"));
}

// Only the client that sealed a response holds its keys: once it is gone the response cannot go
// out again, not even on another live client, and there is nothing to wait for.
TEST_F(PublisherTest, PublishAgainNeedsTheClientThatSealedTheResponse) {
  auto c1 = peer_.Connect("c1");
  auto c2 = peer_.Connect("c2");
  publisher_.AddContext(c1);
  publisher_.AddContext(c2);
  auto response = SuccessResponse("m-4", "once");
  const auto sent = publisher_.Publish(c1, response, in(30s));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(peer_.Next());
  publisher_.RemoveContext(c1->serial);

  EXPECT_FALSE(publisher_.PublishAgain(*sent, "m-4", in(30s)));
  auto gone = logs_.Find("The client that sealed the earlier response is gone; it cannot be sent again");
  ASSERT_TRUE(gone);
  EXPECT_EQ(LogCapture::Attr(*gone, "messageID"), "m-4");
  EXPECT_EQ(LogCapture::Attr(*gone, "clientID"), "c1");
  EXPECT_FALSE(logs_.Find("No active MQTT client; waiting for reconnection before publishing"));
}

// mosquitto itself refusing a topic the client may not publish to: its PUBACK says so, and the
// publish ends there, not reported as sent and not made again. The same peer lets another
// client through, so the refusal is the topic's.
TEST(PublisherRefusalTest, APublishTheServerRefusesIsNotSentAgain) {
  MqttPeer peer("topic read resp/#\ntopic write resp/allowed\n");
  util::FakeClock clock;
  Publisher publisher{clock};
  LogCapture logs;
  auto denied = peer.Connect("denied");
  auto allowed = peer.Connect("allowed");
  publisher.AddContext(denied);
  publisher.AddContext(allowed);

  auto refused = SuccessResponse("m-1", "x");
  EXPECT_FALSE(publisher.Publish(denied, refused, clock.SteadyNow() + 30s));
  std::vector<std::string> codes;
  for (const auto& r : logs.Records()) {
    if (r.message == "Unable to publish broker response") codes.push_back(LogCapture::Attr(r, "reasonCode"));
  }
  EXPECT_EQ(codes,
            std::vector<std::string>{std::to_string(static_cast<int>(mqtt5::ReasonCode::NotAuthorized))})
      << "refused once, with the server's code";

  auto accepted = SuccessResponse("m-2", "y");
  ASSERT_TRUE(publisher.Publish(allowed, accepted, clock.SteadyNow() + 30s));
  auto received = peer.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->response.messageID, "m-2") << "the refused response never reached the service";
}

}  // namespace
}  // namespace halvern::pipeline
