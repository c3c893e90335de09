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
  const Connect c = open();
  EXPECT_EQ(c.clientId, "c1");
  // Clean start stays off so that the server may resume an earlier session, which the resends of
  // QoS 1 publishes depend on.
  EXPECT_FALSE(c.cleanStart);
  EXPECT_EQ(c.keepAlive, 60);
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(c.password, "secret");
  EXPECT_EQ(c.properties.sessionExpiryInterval, 900U);
  EXPECT_FALSE(c.will);
}

TEST_F(SessionConnect, LeavesOutEmptyCredentials) {
  // The fixture builds the session from config_ at the first call of s(), so changes to it must
  // come before open.
  config_.username.clear();
  config_.password.clear();
  config_.sessionExpiryInterval = 0;
  const Connect c = open();
  EXPECT_FALSE(c.username);
  EXPECT_FALSE(c.password);
  // An absent expiry interval means 0 in MQTT, so leaving it out tells the server the same.
  EXPECT_FALSE(c.properties.sessionExpiryInterval);
}

// The packet time limit of 10 s also covers the wait for the CONNACK: at 9 s the session is still
// connecting, at 10 s it gives up with a timeout.
TEST_F(SessionConnect, FailsWithoutConnackWithinThePacketTimeLimit) {
  open();
  advance(9s);
  EXPECT_EQ(s().CurrentState(), Session::State::Connecting);
  advance(1s);
  auto failed = eventsOf<ConnectionFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout)) << failed[0].error.Text();
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

// A refusal is reported as ConnectRejected and nothing else, so a caller can tell a server that
// said no from a connection that broke, which gives ConnectionFailed.
TEST_F(SessionConnect, RejectionCarriesReasonCodeAndReasonString) {
  open();
  Connack refusal{false, ReasonCode::NotAuthorized, {}};
  refusal.properties.reasonString = "token expired";
  receive(refusal);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1U);
  auto* rejected = std::get_if<ConnectRejected>(&events[0]);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, ReasonCode::NotAuthorized);
  EXPECT_EQ(rejected->reasonString, "token expired");
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
  EXPECT_TRUE(takeSent().empty());  // nothing is said after a refusal
}

// The session does not queue work for a later connection. Operations are refused before the first
// Open and also while the CONNACK is outstanding, so a caller must wait for Connected.
TEST_F(SessionConnect, OperationsFailAtOnceWhileDown) {
  Publish p{false, QoS::AtMostOnce, false, "t", 0, {}, "x"};
  auto published = s().Publish(p, now_);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(), kConnectionDownMessage);
  open();  // still waiting for the CONNACK
  EXPECT_FALSE(s().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now_));
  EXPECT_FALSE(s().Unsubscribe({"t"}, now_));
}

TEST_F(SessionConnect, PacketBeforeConnackIsAProtocolError) {
  open();
  // A well-formed packet, but the server's first one must be a CONNACK.
  receive(Pingresp{});
  EXPECT_EQ(eventsOf<ConnectionFailed>().size(), 1U);
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

TEST_F(SessionConnect, AcceptsBytesInAnySlicing) {
  open();
  Bytes stream = Encode(Connack{}).value();
  Publish msg{false, QoS::AtLeastOnce, false, "req", 5, {}, "payload"};
  // Appends to the same buffer, so the CONNACK and the message form one stream with no gap between
  // them.
  Encode(msg, stream).value();
  // One byte per call is the hardest slicing: the session has to keep partial packets between
  // calls and find each boundary itself.
  for (std::uint8_t b : stream) s().Received(std::span(&b, 1), now_);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<Connected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<MessageReceived>(events[1]));
  EXPECT_EQ(std::get<MessageReceived>(events[1]).publish, msg);
}

// The first ping is due at 60 s and is answered at 61 s. The next is due at 120 s, not 121 s,
// because it is counted from the ping and not from the answer.
TEST_F(SessionKeepAlive, PingsAfterAKeepAliveOfSilenceAndStaysUpWhenAnswered) {
  establish();
  advance(59s);
  EXPECT_TRUE(takeSent().empty());
  advance(1s);
  EXPECT_EQ(sentOf<Pingreq>().size(), 1U);
  advance(1s);
  receive(Pingresp{});
  // Answered: the next ping comes a keep-alive after the last one, and the link stays up.
  advance(58s);
  EXPECT_TRUE(takeSent().empty());
  advance(1s);
  EXPECT_EQ(sentOf<Pingreq>().size(), 1U);
  receive(Pingresp{});
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
  EXPECT_TRUE(eventsOf<ConnectionFailed>().empty());
}

// The limit is 1.5 * 60 = 90 s since the last thing received, which leaves the server 30 s to
// answer the ping.
TEST_F(SessionKeepAlive, LostAfterOneAndAHalfKeepAlivesOfSilence) {
  establish();
  advance(89s);
  EXPECT_EQ(sentOf<Pingreq>().size(), 1U);  // at 60 s, unanswered
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
  advance(1s);
  auto failed = eventsOf<ConnectionFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout));
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

// Our own steady sending must neither suppress the ping nor hide that the server went quiet.
TEST_F(SessionKeepAlive, DeadLinkHiddenBySteadySendingIsCaught) {
  establish();
  takeSent();
  int pings = 0;
  // Eight steps of 10 s end at 80 s, past the ping at 60 s but short of the limit at 90 s.
  for (int i = 0; i < 8; ++i) {
    advance(10s);
    // QoS 0 brings no PUBACK, so these sends leave the server's side silent.
    ASSERT_TRUE(s().Publish({false, QoS::AtMostOnce, false, "t", 0, {}, "x"}, now_));
    pings += static_cast<int>(sentOf<Pingreq>().size());
  }
  EXPECT_EQ(pings, 1);  // due at 60 s because nothing arrived, although we sent every 10 s
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
  advance(9s);
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
  advance(1s);  // 90 s since the CONNACK, the last packet received
  EXPECT_EQ(eventsOf<ConnectionFailed>().size(), 1U);
}

// The value in the CONNACK replaces the configured 60 s for both limits: the ping is due at 20 s
// and the connection is lost at 1.5 * 20 = 30 s.
TEST_F(SessionKeepAlive, ServerKeepAliveOverridesOurs) {
  Connack connack;
  connack.properties.serverKeepAlive = 20;
  establish(connack);
  EXPECT_EQ(s().KeepAlive(), 20);
  advance(20s);
  EXPECT_EQ(sentOf<Pingreq>().size(), 1U);
  advance(10s);
  EXPECT_EQ(eventsOf<ConnectionFailed>().size(), 1U);
}

TEST_F(SessionKeepAlive, ZeroTurnsKeepAliveOff) {
  config_.keepAlive = 0;
  establish();
  // With nothing in flight and no keep-alive there is no deadline left, so the transport has no
  // timer to set.
  EXPECT_FALSE(s().NextDeadline());
  advance(24h);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
}

// Keep-alive and packet time limits must not follow the wall clock: stepped forward it dropped
// healthy connections, stepped back it held back every ping.
TEST(SessionClock, ProtocolTimingRunsOnTheMonotonicClock) {
  // The compiler makes these checks; running the test only gives them a name in the results.
  static_assert(std::is_same_v<TimePoint::clock, std::chrono::steady_clock>);
  static_assert(std::is_same_v<Engine::Timer::clock_type, std::chrono::steady_clock>);
  static_assert(std::chrono::steady_clock::is_steady);
  SUCCEED();
}

// A large packet trickling in over a slow link is traffic, not silence.
TEST_F(SessionKeepAlive, BytesOfAnUnfinishedPacketCountAsTraffic) {
  establish();
  takeEvents();
  takeSent();
  const Publish big{false, QoS::AtMostOnce, false, "req", 0, {}, std::string(1000, 'p')};
  const Bytes bytes = Encode(big).value();
  const std::size_t slices = 10;
  // Rounding up keeps the count at ten: the packet has 1009 bytes, so nine slices of 101 bytes are
  // followed by one of 100.
  const std::size_t slice = bytes.size() / slices + 1;
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    // Each gap of 50 s is below the 90 s limit on its own, so the link survives only if every
    // slice restarts the count, not just a finished packet.
    advance(50s);  // 500 s in all, far beyond 1.5 keep-alive intervals
    ASSERT_EQ(s().CurrentState(), Session::State::Connected) << "after " << at << " bytes";
    s().Received(std::span(bytes).subspan(at, std::min(slice, bytes.size() - at)), now_);
  }
  auto received = eventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].publish, big);
  // No PINGRESP was delivered, so the slices alone kept the connection up.
  EXPECT_FALSE(sentOf<Pingreq>().empty());  // pings went on meanwhile
}

// Without keep-alive, a packet time limit passing with nothing at all received means a dead link;
// anything received meanwhile shows the link alive and only the operation fails.
TEST_F(SessionKeepAlive, WithoutKeepAliveSilenceThroughAPacketTimeLimitEndsTheConnection) {
  for (const bool heardMeanwhile : {false, true}) {
    SCOPED_TRACE(heardMeanwhile ? "something received meanwhile" : "nothing received");
    // Makes s() build a new session with keep-alive off; the first pass leaves the old one
    // disconnected.
    session_.reset();
    config_.keepAlive = 0;
    establish();
    takeEvents();
    const OperationId pub = publishQoS1("t");
    takeSent();
    // The two steps of 5 s add up to the 10 s packet limit of the publish, with the incoming
    // message, if there is one, halfway.
    advance(5s);
    if (heardMeanwhile) receive(Publish{false, QoS::AtMostOnce, false, "req", 0, {}, "x"});
    advance(5s);
    // The publish itself waits on (it is sent again on a resumed session); only the silent link ends.
    EXPECT_TRUE(eventsOf<OperationFailed>().empty());
    EXPECT_EQ(s().CurrentState(), heardMeanwhile ? Session::State::Connected : Session::State::Disconnected);
    // The count falls to 0 with the connection, although the publish is still held for a resumed
    // session.
    EXPECT_EQ(s().InFlightPublishes(), heardMeanwhile ? 1U : 0U);
    (void)pub;
  }
}

TEST_F(SessionKeepAlive, WithoutKeepAliveADeadLinkIsReportedAsATimeout) {
  Connack connack;
  // Zero from the server wins over the configured 60 s.
  connack.properties.serverKeepAlive = 0;  // the server turns it off
  establish(connack);
  takeEvents();
  ASSERT_TRUE(s().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now_));
  // The SUBSCRIBE reaches its 10 s limit with nothing heard since it was sent, so the whole
  // connection ends as a timeout instead of the operation alone.
  advance(10s);
  auto ended = eventsOf<ConnectionFailed>();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_TRUE(ended[0].error.Is(util::ErrorKind::Timeout)) << ended[0].error.Text();
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

TEST_F(SessionIncoming, Qos1MessageIsAcknowledgedOnlyWhenTheCallerSaysSo) {
  establish();
  takeEvents();
  Publish msg{false, QoS::AtLeastOnce, false, "req/c1", 42, {}, "{}"};
  msg.properties.messageExpiryInterval = 30;
  msg.properties.userProperties = {{"k", "v"}};
  receive(msg);
  auto received = eventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].publish, msg);  // properties included
  // The delivery number is the caller's handle for Acknowledge and is separate from the packet
  // identifier 42; 0 is kept for messages that need no acknowledgement.
  EXPECT_NE(received[0].delivery, 0U);
  EXPECT_TRUE(takeSent().empty());

  s().Acknowledge(received[0].delivery, now_);
  auto acks = sentOf<Puback>();
  ASSERT_EQ(acks.size(), 1U);
  EXPECT_EQ(acks[0].packetId, 42);
  s().Acknowledge(received[0].delivery, now_);  // a second call sends nothing
  EXPECT_TRUE(takeSent().empty());
}

// Handled out of order (one taken at once, one by the delivery thread), messages are still
// acknowledged in the order they came in.
TEST_F(SessionIncoming, PubacksFollowTheOrderOfTheMessages) {
  establish();
  takeEvents();
  for (std::uint16_t id : {5, 6, 7}) receive(Publish{false, QoS::AtLeastOnce, false, "t", id, {}, "x"});
  auto received = eventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 3U);
  // The acknowledgements for 6 and 7 are remembered but held back, as sending them now would
  // overtake 5.
  s().Acknowledge(received[1].delivery, now_);
  s().Acknowledge(received[2].delivery, now_);
  EXPECT_TRUE(takeSent().empty()) << "the first message is still being handled";
  // Acknowledging the oldest message releases the whole run, so three PUBACKs leave at once.
  s().Acknowledge(received[0].delivery, now_);
  auto acks = sentOf<Puback>();
  ASSERT_EQ(acks.size(), 3U);
  EXPECT_EQ(acks[0].packetId, 5);
  EXPECT_EQ(acks[1].packetId, 6);
  EXPECT_EQ(acks[2].packetId, 7);
  // The next message is acknowledged on its own.
  receive(Publish{false, QoS::AtLeastOnce, false, "t", 8, {}, "x"});
  auto next = eventsOf<MessageReceived>();
  ASSERT_EQ(next.size(), 1U);
  s().Acknowledge(next[0].delivery, now_);
  acks = sentOf<Puback>();
  ASSERT_EQ(acks.size(), 1U);
  EXPECT_EQ(acks[0].packetId, 8);
}

TEST_F(SessionIncoming, Qos0MessageNeedsNoAcknowledgement) {
  establish();
  takeEvents();
  receive(Publish{false, QoS::AtMostOnce, false, "t", 0, {}, "x"});
  auto received = eventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].delivery, 0U);
  // Callers may acknowledge without looking at the QoS: delivery 0 sends nothing.
  s().Acknowledge(received[0].delivery, now_);
  EXPECT_TRUE(takeSent().empty());
}

// A delivery number is good only for the connection it came in on. On a later one, identifier 7
// may belong to another message, and a stale PUBACK would confirm that one unhandled.
TEST_F(SessionIncoming, AcknowledgementAfterTheConnectionEndedIsDropped) {
  establish();
  receive(Publish{false, QoS::AtLeastOnce, false, "t", 7, {}, "x"});
  auto received = eventsOf<MessageReceived>();
  ASSERT_EQ(received.size(), 1U);
  s().Closed(now_, util::Error("read: connection reset"));
  establish();
  takeSent();
  s().Acknowledge(received[0].delivery, now_);
  EXPECT_TRUE(takeSent().empty());  // the server resends the message on the new connection
}

// The server's reason comes first and the failed operations after it, so a caller already knows
// the cause when its SUBSCRIBE fails. No ConnectionFailed is added: two events are the whole
// report.
TEST_F(SessionEnd, ServerDisconnectIsSurfacedWithReason) {
  establish();
  auto sub = s().Subscribe({{"t", QoS::AtLeastOnce, false, false, 0}}, now_);
  ASSERT_TRUE(sub);
  takeEvents();
  Disconnect d{ReasonCode::SessionTakenOver, {}};
  d.properties.reasonString = "another client";
  receive(d);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2U);
  auto* server = std::get_if<ServerDisconnected>(&events[0]);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->reason, ReasonCode::SessionTakenOver);
  EXPECT_EQ(server->reasonString, "another client");
  auto* failed = std::get_if<OperationFailed>(&events[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->id, *sub);
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

// What the server must not send ends the connection with a DISCONNECT that says why.
TEST_F(SessionEnd, ServerFaultsEndTheConnectionWithAReason) {
  // Pairs bytes from the server with the reason code that the session's own DISCONNECT must carry;
  // name labels the trace when a case fails.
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
    // Each case ends its connection, so the next one starts from a fresh session.
    session_.reset();
    establish();
    takeSent();
    takeEvents();
    s().Received(c.bytes, now_);
    // The DISCONNECT is still in the output although the session is already disconnected, so a
    // transport must write what is left before it closes the link.
    auto disconnects = sentOf<Disconnect>();
    ASSERT_EQ(disconnects.size(), 1U);
    EXPECT_EQ(disconnects[0].reason, c.reason);
    EXPECT_EQ(eventsOf<ConnectionFailed>().size(), 1U);
    EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
  }
}

TEST_F(SessionEnd, OversizedPacketIsRefusedWithPacketTooLarge) {
  // Has to be set before open, because the limit is announced to the server in the CONNECT.
  config_.maximumPacketSize = 64;
  const Connect c = open();
  EXPECT_EQ(c.properties.maximumPacketSize, 64U);
  // Answers the open connection by hand; establish would call Open a second time.
  receive(Connack{});
  takeSent();
  // The payload of 100 bytes alone is over the announced 64.
  receive(Publish{false, QoS::AtMostOnce, false, "t", 0, {}, std::string(100, 'x')});
  auto disconnects = sentOf<Disconnect>();
  ASSERT_EQ(disconnects.size(), 1U);
  EXPECT_EQ(disconnects[0].reason, ReasonCode::PacketTooLarge);
}

// Unlike a lost connection, a deliberate stop keeps nothing for a resumed session. The publish in
// flight and the one waiting for a slot both fail, in the order they were made.
TEST_F(SessionEnd, StopSendsDisconnectAndFailsEverythingHeld) {
  Connack connack;
  // Allows one publish in flight, so "a" is sent and "b" stays queued.
  connack.properties.receiveMaximum = 1;
  establish(connack);
  const OperationId sent = publishQoS1("a");
  const OperationId queued = publishQoS1("b");
  takeSent();
  takeEvents();
  s().Disconnect(now_);
  auto disconnects = sentOf<Disconnect>();
  ASSERT_EQ(disconnects.size(), 1U);
  EXPECT_EQ(disconnects[0].reason, ReasonCode::NormalDisconnection);
  std::vector<OperationId> failed;
  for (auto& f : eventsOf<OperationFailed>()) failed.push_back(f.id);
  EXPECT_EQ(failed, (std::vector<OperationId>{sent, queued}));
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
}

}  // namespace
}  // namespace halvern::mqtt5
