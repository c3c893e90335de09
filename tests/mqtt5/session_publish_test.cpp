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

const std::vector<Subscription> kRequestTopic = {{"req/c1", QoS::AtLeastOnce, false, false, 0}};

TEST_F(SessionOps, SubscribeAndUnsubscribeCompleteWithTheirAcknowledgements) {
  Establish();
  Events();
  auto sub = S().Subscribe(kRequestTopic, now);
  ASSERT_TRUE(sub);
  auto subscribes = SentOf<Subscribe>();
  ASSERT_EQ(subscribes.size(), 1U);
  EXPECT_EQ(subscribes[0].subscriptions, kRequestTopic);
  Suback suback{subscribes[0].packet_id, {}, {ReasonCode::NotAuthorized}};
  Receive(suback);
  auto done = EventsOf<SubscribeCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, *sub);
  EXPECT_EQ(done[0].suback, suback);  // refusals are the caller's to judge

  auto unsub = S().Unsubscribe({"req/c1"}, now);
  ASSERT_TRUE(unsub);
  auto unsubscribes = SentOf<Unsubscribe>();
  ASSERT_EQ(unsubscribes.size(), 1U);
  Receive(Unsuback{unsubscribes[0].packet_id, {}, {ReasonCode::Success}});
  auto undone = EventsOf<UnsubscribeCompleted>();
  ASSERT_EQ(undone.size(), 1U);
  EXPECT_EQ(undone[0].id, *unsub);
}

TEST_F(SessionOps, QoS0PublishCompletesWhenWritten) {
  Establish();
  Events();
  Publish p{false, QoS::AtMostOnce, true, "resp/c1", 0, {}, "body"};
  p.properties.message_expiry_interval = 60;
  auto id = S().Publish(p, now);
  ASSERT_TRUE(id);
  auto sent = SentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], p);
  auto done = EventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, *id);
  EXPECT_FALSE(done[0].puback);
}

TEST_F(SessionOps, Qos1PublishCompletesWithItsPuback) {
  Establish();
  Events();
  const OperationId id = PublishQoS1("resp/c1");
  auto sent = SentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].packet_id, 0);
  EXPECT_FALSE(sent[0].dup);
  // 0x10 "no matching subscribers" is a success.
  Receive(Puback{sent[0].packet_id, ReasonCode::NoMatchingSubscribers, {}});
  auto done = EventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, id);
  ASSERT_TRUE(done[0].puback);
  EXPECT_FALSE(IsFailure(done[0].puback->reason));
  EXPECT_EQ(S().in_flight_publishes(), 0U);
}

// A SUBSCRIBE fails at its packet time limit; a QoS 1 publish waits on: a PUBACK that a slow link
// delivers late still completes it, and a stalled link that is then dropped sends it again.
TEST_F(SessionOps, ALateAcknowledgementFailsASubscribeButCompletesAPublish) {
  Establish();
  Events();
  auto sub = S().Subscribe(kRequestTopic, now);
  const OperationId pub = PublishQoS1("t");
  auto sent = Sent();
  Advance(9s);
  EXPECT_TRUE(Events().empty());
  Advance(1s);
  auto failed = EventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, *sub);
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::Timeout)) << failed[0].error.Text();
  Advance(20s);
  EXPECT_TRUE(EventsOf<OperationFailed>().empty());
  // The late SUBACK finds nothing to complete; the late PUBACK completes the publish.
  Receive(Suback{std::get<Subscribe>(sent[0]).packet_id, {}, {ReasonCode::GrantedQoS1}});
  Receive(Puback{std::get<Publish>(sent[1]).packet_id, ReasonCode::Success, {}});
  auto done = EventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, pub);
  EXPECT_EQ(S().state(), Session::State::Connected);
}

TEST_F(SessionResume, APublishPastItsPacketTimeLimitIsSentAgainOnTheResumedSession) {
  Establish();
  Events();
  const OperationId pub = PublishQoS1("t", "late");
  const auto first = SentOf<Publish>();
  Advance(15s);
  S().Closed(now, util::Error("keep-alive silence"));
  Establish(Connack{true, ReasonCode::Success, {}});
  auto resent = SentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_TRUE(resent[0].dup);
  EXPECT_EQ(resent[0].packet_id, first[0].packet_id);
  Events();
  Receive(Puback{resent[0].packet_id, ReasonCode::Success, {}});
  auto done = EventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, pub);
}

TEST_F(SessionOps, UnknownAcknowledgementIsIgnored) {
  Establish();
  Events();
  Receive(Puback{77, ReasonCode::Success, {}});
  Receive(Suback{78, {}, {ReasonCode::GrantedQoS0}});
  Receive(Pubcomp{79, ReasonCode::Success, {}});
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(S().state(), Session::State::Connected);
}

TEST_F(SessionOps, AcknowledgementOfTheWrongKindDoesNotCompleteAnOperation) {
  Establish();
  Events();
  PublishQoS1("t");
  const std::uint16_t id = SentOf<Publish>().at(0).packet_id;
  Receive(Suback{id, {}, {ReasonCode::GrantedQoS0}});
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(S().in_flight_publishes(), 1U);
}

// A packet identifier stays taken while its packet is in flight, even after the counter wraps.
TEST_F(SessionOps, PacketIdentifiersAreNotReusedWhileInFlight) {
  Establish();
  PublishQoS1("held");
  const std::uint16_t held = SentOf<Publish>().at(0).packet_id;
  std::uint16_t last = 0;
  for (int i = 0; i < 65535; ++i) {
    ASSERT_TRUE(S().Subscribe(kRequestTopic, now));
    const Subscribe s = SentOf<Subscribe>().at(0);
    ASSERT_NE(s.packet_id, held);
    Receive(Suback{s.packet_id, {}, {ReasonCode::GrantedQoS1}});
    last = s.packet_id;
  }
  EXPECT_EQ(last, held + 1);  // the counter wrapped and skipped the held identifier
  Events();
  // Released on completion: the identifier is free again afterwards.
  Receive(Puback{held, ReasonCode::Success, {}});
  EXPECT_EQ(EventsOf<PublishCompleted>().size(), 1U);
}

TEST_F(SessionOps, PublishLargerThanTheServerAcceptsFailsAtOnce) {
  Connack connack;
  connack.properties.maximum_packet_size = 100;
  Establish(connack);
  Sent();
  Publish big{false, QoS::AtLeastOnce, false, "t", 0, {}, std::string(200, 'x')};
  EXPECT_FALSE(S().Publish(big, now));
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(S().Publish({false, QoS::ExactlyOnce, false, "t", 0, {}, ""}, now));
}

TEST_F(SessionOps, ReceiveMaximumOneHoldsTheSecondPublishBack) {
  Connack connack;
  connack.properties.receive_maximum = 1;
  Establish(connack);
  Events();
  const OperationId first = PublishQoS1("t", "1");
  const OperationId second = PublishQoS1("t", "2");
  auto sent = SentOf<Publish>();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload, "1");
  Receive(Puback{sent[0].packet_id, ReasonCode::Success, {}});
  auto next = SentOf<Publish>();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].payload, "2");
  // Its time limit starts when it is sent, not when it was queued.
  Advance(9s);
  Receive(Puback{next[0].packet_id, ReasonCode::Success, {}});
  std::vector<OperationId> done;
  for (auto& e : EventsOf<PublishCompleted>()) done.push_back(e.id);
  EXPECT_EQ(done, (std::vector<OperationId>{first, second}));
}

TEST_F(SessionOps, CancelledQueuedPublishIsNeverSent) {
  Connack connack;
  connack.properties.receive_maximum = 1;
  Establish(connack);
  PublishQoS1("t", "1");
  const OperationId second = PublishQoS1("t", "2");
  const auto sent = SentOf<Publish>();
  S().Cancel(second);
  Events();
  Receive(Puback{sent.at(0).packet_id, ReasonCode::Success, {}});
  EXPECT_TRUE(SentOf<Publish>().empty());
  EXPECT_EQ(EventsOf<PublishCompleted>().size(), 1U);
}

TEST_F(SessionResume, LossFailsSubscriptionsAndKeepsPublishes) {
  Establish();
  Events();
  auto sub = S().Subscribe(kRequestTopic, now);
  ASSERT_TRUE(sub);
  PublishQoS1("t");
  Sent();
  S().Closed(now, util::Error("read: connection reset by peer"));
  auto failed = EventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, *sub);
  EXPECT_NE(failed[0].error.Text().find("connection reset by peer"), std::string::npos);
  EXPECT_EQ(S().state(), Session::State::Disconnected);
  EXPECT_FALSE(S().NextDeadline());  // no packet time limit runs without a connection
}

TEST_F(SessionResume, ResumedSessionResendsUnacknowledgedPublishesWithDup) {
  Establish();
  Events();
  const OperationId a = PublishQoS1("t", "a");
  const OperationId b = PublishQoS1("t", "b");
  const auto first = SentOf<Publish>();
  ASSERT_EQ(first.size(), 2U);
  Receive(Puback{first[0].packet_id, ReasonCode::Success, {}});
  Events();
  S().Closed(now, util::Error("EOF"));
  EXPECT_TRUE(Events().empty());

  Establish(Connack{true, ReasonCode::Success, {}});
  auto resent = SentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_TRUE(resent[0].dup);
  EXPECT_EQ(resent[0].packet_id, first[1].packet_id);
  EXPECT_EQ(resent[0].payload, "b");
  Events();
  Receive(Puback{resent[0].packet_id, ReasonCode::Success, {}});
  auto done = EventsOf<PublishCompleted>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].id, b);
  EXPECT_NE(a, b);
}

TEST_F(SessionResume, NewSessionDropsUnacknowledgedPublishes) {
  Establish();
  Events();
  const OperationId id = PublishQoS1("t");
  Sent();
  S().Closed(now, util::Error("EOF"));
  Establish(Connack{false, ReasonCode::Success, {}});
  EXPECT_TRUE(SentOf<Publish>().empty());
  auto failed = EventsOf<OperationFailed>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, id);
  // Callers tell this from a refusal: the message may be published again as a new one.
  EXPECT_TRUE(failed[0].error.Is(util::ErrorKind::ConnectionLost)) << failed[0].error.Text();
}

// A resumed session honours the receive maximum of the new CONNACK for the resends too.
TEST_F(SessionResume, ResendsRespectTheNewReceiveMaximum) {
  Establish();
  PublishQoS1("t", "1");
  PublishQoS1("t", "2");
  Sent();
  S().Closed(now, util::Error("EOF"));
  Connack resumed{true, ReasonCode::Success, {}};
  resumed.properties.receive_maximum = 1;
  Establish(resumed);
  auto resent = SentOf<Publish>();
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_EQ(resent[0].payload, "1");
  Receive(Puback{resent[0].packet_id, ReasonCode::Success, {}});
  auto next = SentOf<Publish>();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].payload, "2");
  EXPECT_TRUE(next[0].dup);
}

}  // namespace
}  // namespace halvern::mqtt5
