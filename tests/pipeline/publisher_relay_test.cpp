// Publishing through a fault relay in front of a real mosquitto: responses cut off by a lost
// connection or a rotation go out again while the request lives, and a refused one does not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "pipeline/publisher.h"
#include "pipeline_fixture.h"
#include "support/eventually.h"
#include "support/fault_relay.h"
#include "support/log_capture.h"
#include "util/fake_clock.h"

namespace halvern::pipeline {
namespace {

using halvern::testing::Eventually;
using halvern::testing::FaultRelay;
using halvern::testing::LogCapture;
using testing::MqttPeer;
using testing::SuccessResponse;
using namespace std::chrono_literals;

using Direction = FaultRelay::Direction;

constexpr const char* kCutOff = "Response not acknowledged before the connection was lost; publishing again";
constexpr const char* kUnable = "Unable to publish broker response";

constexpr std::uint8_t kPublishType = 3;
constexpr std::uint8_t kPubackType = 4;

// The whole MQTT packets at the front of the buffer, taken out of it; a partial one stays.
std::vector<std::string> takePackets(std::string& buffer) {
  std::vector<std::string> packets;
  for (;;) {
    std::size_t length = 0;
    std::size_t at = 1;
    bool complete = false;
    for (int shift = 0; at < buffer.size() && at <= 4; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(buffer[at++]);
      length |= static_cast<std::size_t>(byte & 0x7FU) << shift;
      if ((byte & 0x80U) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || buffer.size() < at + length) return packets;
    packets.push_back(buffer.substr(0, at + length));
    buffer.erase(0, at + length);
  }
}

std::uint8_t typeOf(const std::string& packet) { return static_cast<std::uint8_t>(packet[0]) >> 4U; }

// Relayed clients talk to mosquitto through the relay, whose filter sees their packets whole: it
// counts the PUBLISH packets on their way to mosquitto, drops the next packet of one kind, and
// can rewrite the reason code of every PUBACK. The publisher runs on virtual time, which moves
// only when a test moves it: a request expires when the test says so.
class PublisherRelayTest : public ::testing::Test {
 protected:
  PublisherRelayTest() {
    relay_.SetFilter([this](int link, Direction direction, const std::string& chunk) {
      return filter(link, direction, chunk);
    });
  }
  // Stopped first: a reconnection must not reach the publisher while it is destroyed.
  ~PublisherRelayTest() override {
    for (const auto& c : relayed_) (void)c->client->Disconnect(util::Context::Background());
  }
  PublisherRelayTest(const PublisherRelayTest&) = delete;
  PublisherRelayTest& operator=(const PublisherRelayTest&) = delete;

  // A client through the relay that wakes waiting publishes when it connects, as the
  // application's connection callback does.
  mqtt::BrokerClientPtr relayed(const std::string& id) {
    auto client = peer_.ConnectVia(relay_.Port(), id, [this] { publisher_.NotifyClientConnected(); });
    relayed_.push_back(client);
    return client;
  }
  void retire(const mqtt::BrokerClientPtr& client) {
    publisher_.RemoveContext(client->serial);
    (void)client->client->Disconnect(util::Context::Background());
  }

  Deadline in(std::chrono::milliseconds left) const { return clock_.SteadyNow() + left; }

  void dropNext(Direction direction, std::uint8_t type) {
    std::lock_guard lock(mu_);
    drop_ = {direction, type};
    dropped_ = false;
  }
  bool dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  void rewritePubacks(std::optional<std::uint8_t> reason) {
    std::lock_guard lock(mu_);
    pubackReason_ = reason;
  }
  int publishes() {
    std::lock_guard lock(mu_);
    return publishes_;
  }

  // Waits for a copy of the response on the topic, passing over others; false after 20 s without.
  bool receivedOn(const std::string& topic, const std::string& messageID, const std::string& credential) {
    while (auto received = peer_.Next()) {
      if (received->topic == topic && received->response.messageID == messageID)
        return received->credential == credential;
    }
    return false;
  }
  std::optional<logging::Record> logged(const std::string& message, const std::string& messageID) const {
    for (const auto& r : logs_.Records()) {
      if (r.message == message && LogCapture::Attr(r, "messageID") == messageID) return r;
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::map<std::pair<int, Direction>, std::string> partial_;
  std::optional<std::pair<Direction, std::uint8_t>> drop_;
  bool dropped_ = false;
  std::optional<std::uint8_t> pubackReason_;
  int publishes_ = 0;

  MqttPeer peer_;
  util::FakeClock clock_;
  Publisher publisher_{clock_};
  LogCapture logs_;
  std::vector<mqtt::BrokerClientPtr> relayed_;
  FaultRelay relay_{"127.0.0.1", peer_.Broker().Port()};

 private:
  std::string filter(int link, Direction direction, const std::string& chunk) {
    std::lock_guard lock(mu_);
    std::string& buffer = partial_[{link, direction}];
    buffer += chunk;
    std::string out;
    for (std::string& packet : takePackets(buffer)) {
      const std::uint8_t type = typeOf(packet);
      if (direction == Direction::ToTarget && type == kPublishType) ++publishes_;
      if (drop_ && drop_->first == direction && drop_->second == type) {
        drop_.reset();
        dropped_ = true;
        continue;
      }
      if (direction == Direction::ToClient && type == kPubackType && pubackReason_) {
        // Packet identifier kept, properties left out.
        packet = std::string{packet[0], 3} + packet.substr(2, 2) + static_cast<char>(*pubackReason_);
      }
      out += packet;
    }
    return out;
  }
};

// The connection ends while a response waits for its PUBACK. The response goes out again on the
// same client once it is back (on a fresh session, which does not resend it), or on the client
// that took over when the first was stopped, and the copy Publish reports reaches the service.
// When only the PUBACK was lost the service gets the response twice: at least once is the promise.
TEST_F(PublisherRelayTest, AResponseCutOffByALostConnectionIsPublishedAgain) {
  struct Case {
    const char* name;
    Direction lost;
    std::uint8_t lostType;
    bool rotate;
  };
  const std::vector<Case> cases{
      {"PUBLISH lost, link cut, back on a fresh session", Direction::ToTarget, kPublishType, false},
      {"PUBACK lost, link cut, back on a fresh session", Direction::ToClient, kPubackType, false},
      {"PUBLISH lost, the client stopped for its successor", Direction::ToTarget, kPublishType, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    auto first = relayed("a" + n);
    publisher_.AddContext(first);
    dropNext(c.lost, c.lostType);
    auto response = SuccessResponse("m-" + n, "secret-" + n);
    auto sent = std::async(std::launch::async, [&] { return publisher_.Publish(first, response, in(60s)); });
    ASSERT_TRUE(Eventually([&] { return dropped(); }));

    mqtt::BrokerClientPtr expected = first;
    if (c.rotate) {
      expected = peer_.Connect("b" + n);
      publisher_.AddContext(expected);
      retire(first);
    } else {
      relay_.Cut(FaultRelay::CutMode::Reset);
    }
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    const auto result = sent.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->client, expected->serial);
    EXPECT_EQ(response.clientID, expected->id);
    EXPECT_TRUE(receivedOn("resp/" + expected->id, response.messageID, "secret-" + n));
    EXPECT_TRUE(logged(kCutOff, response.messageID));
    EXPECT_FALSE(logged(kUnable, response.messageID));
    if (!c.rotate) retire(first);
    publisher_.RemoveContext(expected->serial);
  }
}

// Past the request's deadline the service has stopped waiting: a response cut off then is not
// made again.
TEST_F(PublisherRelayTest, NoSecondAttemptOnceTheRequestHasExpired) {
  auto client = relayed("c1");
  publisher_.AddContext(client);
  dropNext(Direction::ToTarget, kPublishType);
  auto response = SuccessResponse("m-1", "x");
  auto sent = std::async(std::launch::async, [&] { return publisher_.Publish(client, response, in(30s)); });
  ASSERT_TRUE(Eventually([&] { return dropped(); }));
  clock_.Advance(31s);
  relay_.Cut(FaultRelay::CutMode::Reset);

  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(logged(kUnable, "m-1"));
  EXPECT_FALSE(logged(kCutOff, "m-1"));
  EXPECT_EQ(publishes(), 1);
}

// A response sent before goes out again on the client that sealed it: after a connection lost
// under the repeat, and when that client is down at the time, once it is back.
TEST_F(PublisherRelayTest, PublishAgainGetsThroughOnceTheSealingClientIsBack) {
  struct Case {
    const char* name;
    bool downBefore;
  };
  for (const Case c : {Case{"link cut under the repeat", false}, Case{"client down when asked", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.downBefore ? "d" : "u";
    auto client = relayed(id);
    publisher_.AddContext(client);
    auto response = SuccessResponse("m-" + id, "again-" + id);
    const auto first = publisher_.Publish(client, response, in(30s));
    ASSERT_TRUE(first);
    ASSERT_TRUE(receivedOn("resp/" + id, response.messageID, "again-" + id));

    if (c.downBefore) {
      relay_.Stall();  // holds the reconnection
      relay_.Cut(FaultRelay::CutMode::Reset);
      ASSERT_TRUE(Eventually([&] { return !client->IsLive(); }));
    } else {
      dropNext(Direction::ToTarget, kPublishType);
    }
    auto again = std::async(std::launch::async,
                            [&] { return publisher_.PublishAgain(*first, response.messageID, in(60s)); });
    if (c.downBefore) {
      ASSERT_TRUE(Eventually([&] {
        return logged("No active MQTT client; waiting for reconnection before publishing", response.messageID)
            .has_value();
      }));
      relay_.Resume();
    } else {
      ASSERT_TRUE(Eventually([&] { return dropped(); }));
      relay_.Cut(FaultRelay::CutMode::Reset);
      EXPECT_TRUE(Eventually([&] { return logged(kCutOff, response.messageID).has_value(); }));
    }
    ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(again.get());
    EXPECT_TRUE(receivedOn("resp/" + id, response.messageID, "again-" + id));
    EXPECT_FALSE(logged(kUnable, response.messageID));
    retire(client);
  }
}

// mosquitto's PUBACK rewritten on its way back. A refusal ends the publish at once, logged with
// its code, and is not tried again: the server has the message and said no. A PUBACK saying that
// nobody subscribed still counts as delivered.
TEST_F(PublisherRelayTest, APubackReasonCodeDecidesTheOutcome) {
  auto client = relayed("c1");
  publisher_.AddContext(client);
  struct Case {
    mqtt5::ReasonCode reason;
    bool delivered;
  };
  const std::vector<Case> cases{
      {mqtt5::ReasonCode::NoMatchingSubscribers, true},
      {mqtt5::ReasonCode::UnspecifiedError, false},
      {mqtt5::ReasonCode::NotAuthorized, false},
      {mqtt5::ReasonCode::TopicNameInvalid, false},
      {mqtt5::ReasonCode::QuotaExceeded, false},
      {mqtt5::ReasonCode::PayloadFormatInvalid, false},
      {mqtt5::ReasonCode::ImplementationSpecificError, false},
  };
  for (const Case& c : cases) {
    const auto code = static_cast<std::uint8_t>(c.reason);
    SCOPED_TRACE(static_cast<int>(code));
    rewritePubacks(code);
    const int before = publishes();
    auto response = SuccessResponse("m-" + std::to_string(code), "x");
    const auto sent = publisher_.Publish(client, response, in(30s));
    EXPECT_EQ(sent.has_value(), c.delivered);
    EXPECT_EQ(publishes() - before, 1) << "published once";
    const auto refused = logged(kUnable, response.messageID);
    ASSERT_EQ(refused.has_value(), !c.delivered);
    if (refused) {
      EXPECT_EQ(LogCapture::Attr(*refused, "reasonCode"), std::to_string(code));
    }
    EXPECT_FALSE(logged(kCutOff, response.messageID));
  }
}

}  // namespace
}  // namespace halvern::pipeline
