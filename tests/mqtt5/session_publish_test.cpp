// The session's operations: SUBSCRIBE, UNSUBSCRIBE, QoS 0/1 PUBLISH, packet identifiers,
// packet time limits, receive maximum and session resumption.

#include <gtest/gtest.h>

#include "mqtt5/session.h"
#include "mqtt5/session_fixture.h"

namespace halvern::mqtt5 {
namespace {

using SessionOps = testing::SessionTest;
using SessionResume = testing::SessionTest;
using namespace std::chrono_literals;

// Serves where a test needs some valid subscription; decoding the SUBSCRIBE that was sent must
// give back the same list.
const std::vector<Subscription> kRequestTopic = {{"req/c1", QoS::AtLeastOnce, false, false, 0}};

// The packet identifier pairs the acknowledgement with the request on the wire, while the id
// returned by the call ties the completion event to its caller. A SUBACK that refuses the topic
// still completes the operation instead of failing it.
TEST_F(SessionOps, SubscribeAndUnsubscribeCompleteWithTheirAcknowledgements) {
  establish();
  takeEvents();
  auto sub = s().Subscribe(kRequestTopic, now_);
  ASSERT_TRUE(sub);
  auto subscribes = sentOf<Subscribe>();
  ASSERT_EQ(subscribes.size(), 1U);
  EXPECT_EQ(subscribes[0].subscriptions, kRequestTopic);
  Suback suback{subscribes[0].packetId, {}, {ReasonCode::NotAuthorized}};
  receive(suback);
  auto done = eventsOf<SubscribeCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, *sub);
  EXPECT_EQ(done[0].suback, suback);  // refusals are the caller's to judge

  auto unsub = s().Unsubscribe({"req/c1"}, now_);
  ASSERT_TRUE(unsub);
  auto unsubscribes = sentOf<Unsubscribe>();
  ASSERT_EQ(unsubscribes.size(), 1U);
  receive(Unsuback{unsubscribes[0].packetId, {}, {ReasonCode::Success}});
  auto undone = eventsOf<UnsubscribeCompleted>();
  ASSERT_EQ(undone.size(), 1U);
  EXPECT_EQ(undone[0].id, *unsub);
}

// QoS 0 has no acknowledgement, so the completion must come without a packet from the server and
// with puback left empty.
TEST_F(SessionOps, QoS0PublishCompletesWhenWritten) {
  establish();
  takeEvents();
  Publish p{false, QoS::AtMostOnce, true, "resp/c1", 0, {}, "body"};
  p.properties.messageExpiryInterval = 60;
  auto id = s().Publish(p, now_);
  ASSERT_TRUE(id);
  auto sent = sentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], p);
  auto done = eventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, *id);
  EXPECT_FALSE(done[0].puback);
}

TEST_F(SessionOps, Qos1PublishCompletesWithItsPuback) {
  establish();
  takeEvents();
  const OperationId id = publishQoS1("resp/c1");
  auto sent = sentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  // MQTT forbids identifier 0 on a QoS 1 PUBLISH, and DUP may be set only on a resend.
  EXPECT_NE(sent[0].packetId, 0);
  EXPECT_FALSE(sent[0].dup);
  // 0x10 "no matching subscribers" is a success.
  receive(Puback{sent[0].packetId, ReasonCode::NoMatchingSubscribers, {}});
  auto done = eventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, id);
  ASSERT_TRUE(done[0].puback);
  EXPECT_FALSE(IsFailure(done[0].puback->reason));
  EXPECT_EQ(s().InFlightPublishes(), 0U);
}

// A SUBSCRIBE fails at its packet time limit; a QoS 1 publish waits on: a PUBACK that a slow link
// delivers late still completes it, and a stalled link that is then dropped sends it again.
TEST_F(SessionOps, ALateAcknowledgementFailsASubscribeButCompletesAPublish) {
  establish();
  takeEvents();
  auto sub = s().Subscribe(kRequestTopic, now_);
  const OperationId pub = publishQoS1("t");
  // Keeps both packets in writing order, SUBSCRIBE at 0 and PUBLISH at 1, because their
  // identifiers are needed after the time limit has passed.
  auto sent = takeSent();
  // The packet limit is 10 s: at 9 s both operations still wait, and the next second fails the
  // SUBSCRIBE alone.
  advance(9s);
  EXPECT_TRUE(takeEvents().empty());
  advance(1s);
  auto failed = eventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, *sub);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout)) << failed[0].error.Text();
  // Now 30 s in, three times the packet limit but under the 60 s keep-alive, so neither a ping nor
  // the silence limit affects the result.
  advance(20s);
  EXPECT_TRUE(eventsOf<OperationFailed>().empty());
  // The late SUBACK finds nothing to complete; the late PUBACK completes the publish.
  receive(Suback{std::get<Subscribe>(sent[0]).packetId, {}, {ReasonCode::GrantedQoS1}});
  receive(Puback{std::get<Publish>(sent[1]).packetId, ReasonCode::Success, {}});
  auto done = eventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, pub);
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
}

TEST_F(SessionResume, APublishPastItsPacketTimeLimitIsSentAgainOnTheResumedSession) {
  establish();
  takeEvents();
  const OperationId pub = publishQoS1("t", "late");
  const auto first = sentOf<Publish>();
  advance(15s);
  s().Closed(now_, util::Error("keep-alive silence"));
  // Session present is true, so the server still knows the session. establish takes the CONNECT
  // out of the output itself, which leaves only what the CONNACK set off.
  establish(Connack{true, ReasonCode::Success, {}});
  auto resent = sentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_TRUE(resent[0].dup);
  EXPECT_EQ(resent[0].packetId, first[0].packetId);
  takeEvents();
  receive(Puback{resent[0].packetId, ReasonCode::Success, {}});
  auto done = eventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, pub);
}

// An acknowledgement can arrive after its operation has failed, so one that matches nothing is
// dropped without an event and without ending the connection.
TEST_F(SessionOps, UnknownAcknowledgementIsIgnored) {
  establish();
  // Clears the Connected event left by establish, which would break the check for no events.
  takeEvents();
  receive(Puback{77, ReasonCode::Success, {}});
  receive(Suback{78, {}, {ReasonCode::GrantedQoS0}});
  receive(Pubcomp{79, ReasonCode::Success, {}});
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(s().CurrentState(), Session::State::Connected);
}

TEST_F(SessionOps, AcknowledgementOfTheWrongKindDoesNotCompleteAnOperation) {
  establish();
  takeEvents();
  publishQoS1("t");
  const std::uint16_t id = sentOf<Publish>().at(0).packetId;
  // The identifier matches the publish but the packet type does not; matching by number alone
  // would complete the publish without a PUBACK.
  receive(Suback{id, {}, {ReasonCode::GrantedQoS0}});
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(s().InFlightPublishes(), 1U);
}

// A packet identifier stays taken while its packet is in flight, even after the counter wraps.
TEST_F(SessionOps, PacketIdentifiersAreNotReusedWhileInFlight) {
  establish();
  publishQoS1("held");
  const std::uint16_t held = sentOf<Publish>().at(0).packetId;
  std::uint16_t last = 0;
  // With one identifier held, 65534 of the 65535 valid ones are free, so the last round must reuse
  // the first. If held is 1, the rounds take 2 to 65535 and then wrap past 0 and 1 back to 2.
  for (int i = 0; i < 65535; ++i) {
    ASSERT_TRUE(s().Subscribe(kRequestTopic, now_));
    // From here to the end of the loop body, s is the packet and hides the fixture's s().
    const Subscribe s = sentOf<Subscribe>().at(0);
    ASSERT_NE(s.packetId, held);
    receive(Suback{s.packetId, {}, {ReasonCode::GrantedQoS1}});
    last = s.packetId;
  }
  EXPECT_EQ(last, held + 1);  // the counter wrapped and skipped the held identifier
  takeEvents();
  // Released on completion: the identifier is free again afterwards.
  receive(Puback{held, ReasonCode::Success, {}});
  EXPECT_EQ(eventsOf<PublishCompleted>().size(), 1U);
}

TEST_F(SessionOps, PublishLargerThanTheServerAcceptsFailsAtOnce) {
  Connack connack;
  connack.properties.maximumPacketSize = 100;
  establish(connack);
  takeSent();
  Publish big{false, QoS::AtLeastOnce, false, "t", 0, {}, std::string(200, 'x')};
  EXPECT_FALSE(s().Publish(big, now_));
  EXPECT_TRUE(takeSent().empty());
  // QoS 2 is refused as well; the empty payload keeps the size limit from being the cause.
  EXPECT_FALSE(s().Publish({false, QoS::ExactlyOnce, false, "t", 0, {}, ""}, now_));
}

TEST_F(SessionOps, ReceiveMaximumOneHoldsTheSecondPublishBack) {
  Connack connack;
  connack.properties.receiveMaximum = 1;
  establish(connack);
  takeEvents();
  const OperationId first = publishQoS1("t", "1");
  const OperationId second = publishQoS1("t", "2");
  auto sent = sentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload, "1");
  // The PUBACK frees the only slot, and the queued publish follows without a Tick.
  receive(Puback{sent[0].packetId, ReasonCode::Success, {}});
  auto next = sentOf<Publish>();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].payload, "2");
  // Its time limit starts when it is sent, not when it was queued.
  advance(9s);
  receive(Puback{next[0].packetId, ReasonCode::Success, {}});
  std::vector<OperationId> done;
  for (auto& e : eventsOf<PublishCompleted>()) done.push_back(e.id);
  EXPECT_EQ(done, (std::vector<OperationId>{first, second}));
}

TEST_F(SessionOps, CancelledQueuedPublishIsNeverSent) {
  Connack connack;
  connack.properties.receiveMaximum = 1;
  establish(connack);
  publishQoS1("t", "1");
  const OperationId second = publishQoS1("t", "2");
  const auto sent = sentOf<Publish>();
  s().Cancel(second);
  // Drops the Connected event and whatever the cancellation reported, so the count at the end
  // covers only what the PUBACK completes.
  takeEvents();
  receive(Puback{sent.at(0).packetId, ReasonCode::Success, {}});
  EXPECT_TRUE(sentOf<Publish>().empty());
  EXPECT_EQ(eventsOf<PublishCompleted>().size(), 1U);
}

// A SUBSCRIBE cannot be carried over to another connection and fails with the cause of the loss in
// its text. The publish gets no event, because a resumed session may still complete it.
TEST_F(SessionResume, LossFailsSubscriptionsAndKeepsPublishes) {
  establish();
  takeEvents();
  auto sub = s().Subscribe(kRequestTopic, now_);
  ASSERT_TRUE(sub);
  publishQoS1("t");
  takeSent();
  s().Closed(now_, util::Error("read: connection reset by peer"));
  auto failed = eventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, *sub);
  EXPECT_NE(failed[0].error.Text().find("connection reset by peer"), std::string::npos);
  EXPECT_EQ(s().CurrentState(), Session::State::Disconnected);
  EXPECT_FALSE(s().NextDeadline());  // no packet time limit runs without a connection
}

TEST_F(SessionResume, ResumedSessionResendsUnacknowledgedPublishesWithDup) {
  establish();
  takeEvents();
  const OperationId a = publishQoS1("t", "a");
  const OperationId b = publishQoS1("t", "b");
  const auto first = sentOf<Publish>();
  ASSERT_EQ(first.size(), 2U);
  receive(Puback{first[0].packetId, ReasonCode::Success, {}});
  takeEvents();
  s().Closed(now_, util::Error("EOF"));
  // The loss reports nothing about b: its outcome stays open until the next CONNACK tells whether
  // the session was resumed.
  EXPECT_TRUE(takeEvents().empty());

  establish(Connack{true, ReasonCode::Success, {}});
  auto resent = sentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_TRUE(resent[0].dup);
  EXPECT_EQ(resent[0].packetId, first[1].packetId);
  EXPECT_EQ(resent[0].payload, "b");
  takeEvents();
  receive(Puback{resent[0].packetId, ReasonCode::Success, {}});
  auto done = eventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, b);
  EXPECT_NE(a, b);
}

// Without session present the server has lost the old session, so resending under the old
// identifier would make no sense and the publish fails instead.
TEST_F(SessionResume, NewSessionDropsUnacknowledgedPublishes) {
  establish();
  takeEvents();
  const OperationId id = publishQoS1("t");
  takeSent();
  s().Closed(now_, util::Error("EOF"));
  establish(Connack{false, ReasonCode::Success, {}});
  EXPECT_TRUE(sentOf<Publish>().empty());
  auto failed = eventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, id);
  // Callers tell this from a refusal: the message may be published again as a new one.
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::ConnectionLost)) << failed[0].error.Text();
}

// A resumed session honours the receive maximum of the new CONNACK for the resends too.
TEST_F(SessionResume, ResendsRespectTheNewReceiveMaximum) {
  establish();
  // This connection sets no receive maximum, so both publishes go out before the loss.
  publishQoS1("t", "1");
  publishQoS1("t", "2");
  takeSent();
  s().Closed(now_, util::Error("EOF"));
  Connack resumed{true, ReasonCode::Success, {}};
  resumed.properties.receiveMaximum = 1;
  establish(resumed);
  auto resent = sentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_EQ(resent[0].payload, "1");
  receive(Puback{resent[0].packetId, ReasonCode::Success, {}});
  auto next = sentOf<Publish>();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].payload, "2");
  // DUP is set although this copy waited for a slot, since the packet had already gone out on the
  // first connection.
  EXPECT_TRUE(next[0].dup);
}

}  // namespace
}  // namespace halvern::mqtt5
