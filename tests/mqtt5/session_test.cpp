// The session's connection life: CONNECT/CONNACK, keep-alive, incoming messages, endings.

#include "mqtt5/session.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "mqtt5/engine.h"
#include "mqtt5/hex.h"
#include "mqtt5/session_fixture.h"

namespace halvern::mqtt5 {
namespace {

using testing::Hex;
using SessionConnect = testing::SessionTest;
using SessionKeepAlive = testing::SessionTest;
using SessionIncoming = testing::SessionTest;
using SessionEnd = testing::SessionTest;
using namespace std::chrono_literals;

TEST_F(SessionConnect, SendsTheConfiguredConnect) {
  const Connect c = Open();
  EXPECT_EQ(c.client_id, "c1");
  EXPECT_FALSE(c.clean_start);
  EXPECT_EQ(c.keep_alive, 60);
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(c.password, "secret");
  EXPECT_EQ(c.properties.session_expiry_interval, 900U);
  EXPECT_FALSE(c.will);
}

TEST_F(SessionConnect, LeavesOutEmptyCredentials) {
  config.username.clear();
  config.password.clear();
  config.session_expiry_interval = 0;
  const Connect c = Open();
  EXPECT_FALSE(c.username);
  EXPECT_FALSE(c.password);
  EXPECT_FALSE(c.properties.session_expiry_interval);
}

TEST_F(SessionConnect, FailsWithoutConnackWithinThePacketTimeLimit) {
  Open();
  Advance(9s);
  EXPECT_EQ(S().state(), Session::State::Connecting);
  Advance(1s);
  auto failed = EventsOf<ConnectionFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout)) << failed[0].error.Text();
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

TEST_F(SessionConnect, RejectionCarriesReasonCodeAndReasonString) {
  Open();
  Connack refusal{false, ReasonCode::NotAuthorized, {}};
  refusal.properties.reason_string = "token expired";
  Receive(refusal);
  auto events = Events();
  ASSERT_EQ(events.size(), 1U);
  auto* rejected = std::get_if<ConnectRejected>(&events[0]);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, ReasonCode::NotAuthorized);
  EXPECT_EQ(rejected->reason_string, "token expired");
  EXPECT_EQ(S().state(), Session::State::Disconnected);
  EXPECT_TRUE(Sent().empty());  // nothing is said after a refusal
}

TEST_F(SessionConnect, OperationsFailAtOnceWhileDown) {
  Publish p{false, QoS::AtMostOnce, false, "t", 0, {}, "x"};
  auto published = S().Publish(p, now);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(), kConnectionDownMessage);
  Open();  // still waiting for the CONNACK
  EXPECT_FALSE(S().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now));
  EXPECT_FALSE(S().Unsubscribe({"t"}, now));
}

TEST_F(SessionConnect, PacketBeforeConnackIsAProtocolError) {
  Open();
  Receive(Pingresp{});
  EXPECT_EQ(EventsOf<ConnectionFailed>().size(), 1U);
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

TEST_F(SessionConnect, AcceptsBytesInAnySlicing) {
  Open();
  Bytes stream = Encode(Connack{}).value();
  Publish msg{false, QoS::AtLeastOnce, false, "req", 5, {}, "payload"};
  Encode(msg, stream).value();
  for (std::uint8_t b : stream) S().Received(std::span(&b, 1), now);
  auto events = Events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<Connected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<MessageReceived>(events[1]));
  EXPECT_EQ(std::get<MessageReceived>(events[1]).publish, msg);
}

TEST_F(SessionKeepAlive, PingsAfterAKeepAliveOfSilenceAndStaysUpWhenAnswered) {
  Establish();
  Advance(59s);
  EXPECT_TRUE(Sent().empty());
  Advance(1s);
  EXPECT_EQ(SentOf<Pingreq>().size(), 1U);
  Advance(1s);
  Receive(Pingresp{});
  // Answered: the next ping comes a keep-alive after the last one, and the link stays up.
  Advance(58s);
  EXPECT_TRUE(Sent().empty());
  Advance(1s);
  EXPECT_EQ(SentOf<Pingreq>().size(), 1U);
  Receive(Pingresp{});
  EXPECT_EQ(S().state(), Session::State::Connected);
  EXPECT_TRUE(EventsOf<ConnectionFailed>().empty());
}

TEST_F(SessionKeepAlive, LostAfterOneAndAHalfKeepAlivesOfSilence) {
  Establish();
  Advance(89s);
  EXPECT_EQ(SentOf<Pingreq>().size(), 1U);  // at 60 s, unanswered
  EXPECT_EQ(S().state(), Session::State::Connected);
  Advance(1s);
  auto failed = EventsOf<ConnectionFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout));
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

// Our own steady sending must neither suppress the ping nor hide that the server went quiet.
TEST_F(SessionKeepAlive, DeadLinkHiddenBySteadySendingIsCaught) {
  Establish();
  Sent();
  int pings = 0;
  for (int i = 0; i < 8; ++i) {
    Advance(10s);
    ASSERT_TRUE(S().Publish({false, QoS::AtMostOnce, false, "t", 0, {}, "x"}, now));
    pings += static_cast<int>(SentOf<Pingreq>().size());
  }
  EXPECT_EQ(pings, 1);  // due at 60 s because nothing arrived, although we sent every 10 s
  EXPECT_EQ(S().state(), Session::State::Connected);
  Advance(9s);
  EXPECT_EQ(S().state(), Session::State::Connected);
  Advance(1s);  // 90 s since the CONNACK, the last packet received
  EXPECT_EQ(EventsOf<ConnectionFailed>().size(), 1U);
}

TEST_F(SessionKeepAlive, ServerKeepAliveOverridesOurs) {
  Connack connack;
  connack.properties.server_keep_alive = 20;
  Establish(connack);
  EXPECT_EQ(S().keep_alive(), 20);
  Advance(20s);
  EXPECT_EQ(SentOf<Pingreq>().size(), 1U);
  Advance(10s);
  EXPECT_EQ(EventsOf<ConnectionFailed>().size(), 1U);
}

TEST_F(SessionKeepAlive, ZeroTurnsKeepAliveOff) {
  config.keep_alive = 0;
  Establish();
  EXPECT_FALSE(S().NextDeadline());
  Advance(24h);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(S().state(), Session::State::Connected);
}

// Keep-alive and packet time limits must not follow the wall clock: stepped forward it dropped
// healthy connections, stepped back it held back every ping.
TEST(SessionClock, ProtocolTimingRunsOnTheMonotonicClock) {
  static_assert(std::is_same_v<TimePoint::clock, std::chrono::steady_clock>);
  static_assert(std::is_same_v<Engine::Timer::clock_type, std::chrono::steady_clock>);
  static_assert(std::chrono::steady_clock::is_steady);
  SUCCEED();
}

// A large packet trickling in over a slow link is traffic, not silence.
TEST_F(SessionKeepAlive, BytesOfAnUnfinishedPacketCountAsTraffic) {
  Establish();
  Events();
  Sent();
  const Publish big{false, QoS::AtMostOnce, false, "req", 0, {}, std::string(1000, 'p')};
  const Bytes bytes = Encode(big).value();
  const std::size_t slices = 10;
  const std::size_t slice = bytes.size() / slices + 1;
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    Advance(50s);  // 500 s in all, far beyond 1.5 keep-alive intervals
    ASSERT_EQ(S().state(), Session::State::Connected) << "after " << at << " bytes";
    S().Received(std::span(bytes).subspan(at, std::min(slice, bytes.size() - at)), now);
  }
  auto received = EventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].publish, big);
  EXPECT_FALSE(SentOf<Pingreq>().empty());  // pings went on meanwhile
}

// Without keep-alive, a packet time limit passing with nothing at all received means a dead link;
// anything received meanwhile shows the link alive and only the operation fails.
TEST_F(SessionKeepAlive, WithoutKeepAliveSilenceThroughAPacketTimeLimitEndsTheConnection) {
  for (const bool heard_meanwhile : {false, true}) {
    SCOPED_TRACE(heard_meanwhile ? "something received meanwhile" : "nothing received");
    session.reset();
    config.keep_alive = 0;
    Establish();
    Events();
    const OperationId pub = PublishQoS1("t");
    Sent();
    Advance(5s);
    if (heard_meanwhile) Receive(Publish{false, QoS::AtMostOnce, false, "req", 0, {}, "x"});
    Advance(5s);
    // The publish itself waits on (it is sent again on a resumed session); only the silent link ends.
    EXPECT_TRUE(EventsOf<OperationFailed>().empty());
    EXPECT_EQ(S().state(), heard_meanwhile ? Session::State::Connected : Session::State::Disconnected);
    EXPECT_EQ(S().in_flight_publishes(), heard_meanwhile ? 1U : 0U);
    (void)pub;
  }
}

TEST_F(SessionKeepAlive, WithoutKeepAliveADeadLinkIsReportedAsATimeout) {
  Connack connack;
  connack.properties.server_keep_alive = 0;  // the server turns it off
  Establish(connack);
  Events();
  ASSERT_TRUE(S().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now));
  Advance(10s);
  auto ended = EventsOf<ConnectionFailed>();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_TRUE(ended[0].error.Is(util::ErrorKind::Timeout)) << ended[0].error.Text();
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

TEST_F(SessionIncoming, Qos1MessageIsAcknowledgedOnlyWhenTheCallerSaysSo) {
  Establish();
  Events();
  Publish msg{false, QoS::AtLeastOnce, false, "req/c1", 42, {}, "{}"};
  msg.properties.message_expiry_interval = 30;
  msg.properties.user_properties = {{"k", "v"}};
  Receive(msg);
  auto received = EventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].publish, msg);  // properties included
  EXPECT_NE(received[0].delivery, 0U);
  EXPECT_TRUE(Sent().empty());

  S().Acknowledge(received[0].delivery, now);
  auto acks = SentOf<Puback>();
  ASSERT_EQ(acks.size(), 1U);
  EXPECT_EQ(acks[0].packet_id, 42);
  S().Acknowledge(received[0].delivery, now);  // a second call sends nothing
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SessionIncoming, Qos0MessageNeedsNoAcknowledgement) {
  Establish();
  Events();
  Receive(Publish{false, QoS::AtMostOnce, false, "t", 0, {}, "x"});
  auto received = EventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].delivery, 0U);
  S().Acknowledge(received[0].delivery, now);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SessionIncoming, AcknowledgementAfterTheConnectionEndedIsDropped) {
  Establish();
  Receive(Publish{false, QoS::AtLeastOnce, false, "t", 7, {}, "x"});
  auto received = EventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  S().Closed(now, util::Error("read: connection reset"));
  Establish();
  Sent();
  S().Acknowledge(received[0].delivery, now);
  EXPECT_TRUE(Sent().empty());  // the server resends the message on the new connection
}

TEST_F(SessionEnd, ServerDisconnectIsSurfacedWithReason) {
  Establish();
  auto sub = S().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now);
  ASSERT_TRUE(sub);
  Events();
  Disconnect d{ReasonCode::SessionTakenOver, {}};
  d.properties.reason_string = "another client";
  Receive(d);
  auto events = Events();
  ASSERT_EQ(events.size(), 2U);
  auto* server = std::get_if<ServerDisconnected>(&events[0]);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->reason, ReasonCode::SessionTakenOver);
  EXPECT_EQ(server->reason_string, "another client");
  auto* failed = std::get_if<OperationFailed>(&events[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->id, *sub);
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

// What the server must not send ends the connection with a DISCONNECT that says why.
TEST_F(SessionEnd, ServerFaultsEndTheConnectionWithAReason) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReasonCode reason;
  };
  Connack connack;
  const Case cases[] = {
      {"malformed packet", Hex("40 01 00"), ReasonCode::MalformedPacket},
      {"QoS 2 PUBLISH", Encode(Publish{false, QoS::ExactlyOnce, false, "t", 1, {}, ""}).value(),
       ReasonCode::ProtocolError},
      {"second CONNACK", Encode(connack).value(), ReasonCode::ProtocolError},
      {"SUBSCRIBE from the server",
       Encode(Subscribe{1, {}, {{"t", QoS::AtMostOnce, false, false, 0}}}).value(),
       ReasonCode::ProtocolError},
      {"AUTH without enhanced authentication", Hex("F0 00"), ReasonCode::ProtocolError},
      {"topic alias never allowed", Hex("30 07 00 01 74 03 23 00 01"), ReasonCode::TopicAliasInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.reset();
    Establish();
    Sent();
    Events();
    S().Received(c.bytes, now);
    auto disconnects = SentOf<Disconnect>();
    ASSERT_EQ(disconnects.size(), 1U);
    EXPECT_EQ(disconnects[0].reason, c.reason);
    EXPECT_EQ(EventsOf<ConnectionFailed>().size(), 1U);
    EXPECT_EQ(S().state(), Session::State::Disconnected);
  }
}

TEST_F(SessionEnd, OversizedPacketIsRefusedWithPacketTooLarge) {
  config.maximum_packet_size = 64;
  const Connect c = Open();
  EXPECT_EQ(c.properties.maximum_packet_size, 64U);
  Receive(Connack{});
  Sent();
  Receive(Publish{false, QoS::AtMostOnce, false, "t", 0, {}, std::string(100, 'x')});
  auto disconnects = SentOf<Disconnect>();
  ASSERT_EQ(disconnects.size(), 1U);
  EXPECT_EQ(disconnects[0].reason, ReasonCode::PacketTooLarge);
}

TEST_F(SessionEnd, StopSendsDisconnectAndFailsEverythingHeld) {
  Connack connack;
  connack.properties.receive_maximum = 1;
  Establish(connack);
  const OperationId sent = PublishQoS1("a");
  const OperationId queued = PublishQoS1("b");
  Sent();
  Events();
  S().Disconnect(now);
  auto disconnects = SentOf<Disconnect>();
  ASSERT_EQ(disconnects.size(), 1U);
  EXPECT_EQ(disconnects[0].reason, ReasonCode::NormalDisconnection);
  std::vector<OperationId> failed;
  for (auto& f : EventsOf<OperationFailed>()) failed.push_back(f.id);
  EXPECT_EQ(failed, (std::vector<OperationId>{sent, queued}));
  EXPECT_EQ(S().state(), Session::State::Disconnected);
}

}  // namespace
}  // namespace halvern::mqtt5
