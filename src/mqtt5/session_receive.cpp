// The session's handling of packets from the server.

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "logging/logger.h"
#include "mqtt5/session.h"
#include "util/overloaded.h"

namespace halvern::mqtt5 {
namespace {

std::string reasonText(ReasonCode code, const Properties& properties) {
  std::string text = fmt::format("reason code {} ({})", static_cast<int>(code), ReasonCodeName(code));
  if (properties.reasonString && !properties.reasonString->empty()) text += ": " + *properties.reasonString;
  return text;
}

void logUnknownAck(PacketType type, std::uint16_t packetId) {
  logging::Warn("MQTT acknowledgement for an unknown packet identifier ignored",
                {{"packet", PacketTypeName(type)}, {"packet_id", packetId}});
}

}  // namespace

// Before the CONNACK only CONNACK and DISCONNECT are let through; after it, the packet's type
// selects the handler. The type is read first because some handlers move the packet's contents
// away.
void Session::handlePacket(Packet packet, TimePoint now) {
  const PacketType type = TypeOf(packet);
  if (state_ == State::Connecting && type != PacketType::Connack && type != PacketType::Disconnect) {
    failConnection(ReasonCode::ProtocolError,
                   util::Error(fmt::format("MQTT server sent {} before CONNACK", PacketTypeName(type))), now);
    return;
  }
  auto protocolError = [&] {
    failConnection(ReasonCode::ProtocolError,
                   util::Error(fmt::format("MQTT server sent an unexpected {}", PacketTypeName(type))), now);
  };
  std::visit(util::Overloaded{
                 [&](Connack& p) { handleConnack(p, now); },
                 [&](mqtt5::Publish& p) { handlePublish(std::move(p), now); },
                 [&](Puback& p) { handleAck(OpKind::Publish, p, now); },
                 [&](Suback& p) { handleAck(OpKind::Subscribe, p, now); },
                 [&](Unsuback& p) { handleAck(OpKind::Unsubscribe, p, now); },
                 [&](Pingresp&) { pingOutstanding_ = false; },
                 [&](mqtt5::Disconnect& p) {
                   // Both texts are built before p is moved into the event. The event is queued
                   // before endConnection, so it comes ahead of any failures that ending the
                   // connection reports.
                   const std::string reasonString = p.properties.reasonString.value_or("");
                   const util::Error cause("the MQTT server closed the connection: " +
                                           reasonText(p.reason, p.properties));
                   events_.push_back(ServerDisconnected{p.reason, reasonString, std::move(p)});
                   endConnection(cause);
                 },
                 // We never publish with QoS 2 nor receive it, so these answer nothing of ours.
                 [&](Pubrec& p) { logUnknownAck(type, p.packetId); },
                 [&](Pubcomp& p) { logUnknownAck(type, p.packetId); },
                 [&](Pubrel& p) {
                   // handlePublish refuses QoS 2, so no PUBREL can match a message held here; the
                   // reply lets the server finish its exchange.
                   send(Pubcomp{p.packetId, ReasonCode::PacketIdentifierNotFound, {}}, now);
                 },
                 [&](auto&) { protocolError(); },  // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, AUTH
             },
             packet);
}

void Session::handleConnack(const Connack& connack, TimePoint now) {
  if (state_ != State::Connecting) {
    failConnection(ReasonCode::ProtocolError, util::Error("MQTT server sent a second CONNACK"), now);
    return;
  }
  connackDeadline_.reset();
  if (IsFailure(connack.reason)) {
    const util::Error cause("the MQTT server refused the connection: " +
                            reasonText(connack.reason, connack.properties));
    events_.push_back(ConnectRejected{connack.reason, connack.properties.reasonString.value_or(""), connack});
    endConnection(cause);
    return;
  }
  state_ = State::Connected;
  const Properties& props = connack.properties;
  // A property missing from the CONNACK leaves its member as it was, so the defaults must be in
  // place before this point.
  if (props.serverKeepAlive) keepAlive_ = *props.serverKeepAlive;
  if (props.receiveMaximum) serverReceiveMaximum_ = *props.receiveMaximum;
  if (props.maximumPacketSize) serverMaximumPacketSize_ = *props.maximumPacketSize;
  if (props.maximumQos) serverMaximumQos_ = *props.maximumQos;
  if (props.retainAvailable) serverRetainAvailable_ = *props.retainAvailable != 0;
  events_.push_back(Connected{connack});

  // Publishes sent on an earlier connection are resent (DUP) only into the same session.
  for (auto it = pending_.begin(); it != pending_.end();) {
    // With session present 0, a publish sent before fails here, while one that never went out
    // stays and is sent below as new.
    if (it->everSent && !connack.sessionPresent) {
      fail(*it, util::Error("the MQTT server did not resume the session; the message may not have arrived",
                            util::ErrorKind::ConnectionLost));
      it = pending_.erase(it);
      continue;
    }
    ++it;
  }
  // Must follow the loop: sending sets everSent, so in the opposite order the loop could fail
  // publishes that had just gone out.
  sendQueuedPublishes(now);
}

void Session::handlePublish(mqtt5::Publish publish, TimePoint now) {
  if (publish.qos == QoS::ExactlyOnce) {
    failConnection(ReasonCode::ProtocolError,
                   util::Error("MQTT server sent a QoS 2 PUBLISH, which we never ask for"), now);
    return;
  }
  if (publish.properties.topicAlias) {
    failConnection(ReasonCode::TopicAliasInvalid,
                   util::Error("MQTT server sent a topic alias, which we never allow"), now);
    return;
  }
  DeliveryId delivery = 0;
  if (publish.qos == QoS::AtLeastOnce) {
    delivery = nextDelivery_++;
    // Delivery ids only grow, so the map's key order is arrival order, which Acknowledge relies
    // on. The connection number is kept because a packet identifier has meaning only on the
    // connection it came in on.
    deliveries_[delivery] = Unacknowledged{connection_, publish.packetId, false};
  }
  events_.push_back(MessageReceived{std::move(publish), delivery});
}

// SUBSCRIBE, UNSUBSCRIBE and PUBLISH share one range of identifiers, so the entry is found by
// identifier and its kind is checked afterwards. A SUBACK for identifier 5 while 5 belongs to a
// publish is logged, and the publish keeps waiting.
template <typename Ack>
void Session::handleAck(OpKind kind, const Ack& ack, TimePoint now) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.packetId == ack.packetId && p.sentOnThisConnection;
  });
  if (it == pending_.end() || it->kind != kind) {
    logUnknownAck(TypeOf(Packet(ack)), ack.packetId);
    return;
  }
  // A cancelled entry produces no event but is still erased below, which releases its identifier.
  if (it->id != 0) {
    if constexpr (std::is_same_v<Ack, Puback>) {
      events_.push_back(PublishCompleted{it->id, ack});
    } else if constexpr (std::is_same_v<Ack, Suback>) {
      events_.push_back(SubscribeCompleted{it->id, ack});
    } else {
      events_.push_back(UnsubscribeCompleted{it->id, ack});
    }
  }
  pending_.erase(it);
  // Must follow the erase: with a receive maximum of 1, the acknowledged publish would otherwise
  // still fill the window and nothing would be sent.
  if (kind == OpKind::Publish) sendQueuedPublishes(now);
}

// Marks the delivery, then sends PUBACKs from the front of the map up to the first one not
// handled. With 1, 2 and 3 outstanding, acknowledging 2 sends nothing; acknowledging 1 then sends
// those for 1 and 2. Delivery 0, or one already answered, is not found and does nothing.
void Session::Acknowledge(DeliveryId delivery, TimePoint now) {
  auto it = deliveries_.find(delivery);
  if (it == deliveries_.end()) return;
  it->second.handled = true;
  // Messages may be handled on different threads (taken at once, or by the delivery thread), and
  // the server expects their PUBACKs in the order it sent them.
  while (!deliveries_.empty() && deliveries_.begin()->second.handled) {
    const Unacknowledged first = deliveries_.begin()->second;
    deliveries_.erase(deliveries_.begin());
    // A delivery from an earlier connection is dropped without a PUBACK: the same identifier may
    // now belong to another message.
    if (first.connection == connection_ && state_ == State::Connected)
      send(Puback{first.packetId, ReasonCode::Success, {}}, now);
  }
}

}  // namespace halvern::mqtt5
