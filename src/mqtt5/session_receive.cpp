// The session's handling of packets from the server.

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "logging/logger.h"
#include "mqtt5/session.h"
#include "util/overloaded.h"

namespace halvern::mqtt5 {
namespace {

std::string ReasonText(ReasonCode code, const Properties& properties) {
  std::string text = fmt::format("reason code {} ({})", static_cast<int>(code), ReasonCodeName(code));
  if (properties.reason_string && !properties.reason_string->empty())
    text += ": " + *properties.reason_string;
  return text;
}

void LogUnknownAck(PacketType type, std::uint16_t packet_id) {
  logging::Warn("MQTT acknowledgement for an unknown packet identifier ignored",
                {{"packet", PacketTypeName(type)}, {"packet_id", packet_id}});
}

}  // namespace

void Session::HandlePacket(Packet packet, TimePoint now) {
  const PacketType type = TypeOf(packet);
  if (state_ == State::Connecting && type != PacketType::Connack && type != PacketType::Disconnect) {
    FailConnection(ReasonCode::ProtocolError,
                   util::Error(fmt::format("MQTT server sent {} before CONNACK", PacketTypeName(type))), now);
    return;
  }
  auto protocol_error = [&] {
    FailConnection(ReasonCode::ProtocolError,
                   util::Error(fmt::format("MQTT server sent an unexpected {}", PacketTypeName(type))), now);
  };
  std::visit(util::Overloaded{
                 [&](Connack& p) { HandleConnack(p, now); },
                 [&](mqtt5::Publish& p) { HandlePublish(std::move(p), now); },
                 [&](Puback& p) { HandleAck(OpKind::Publish, p, now); },
                 [&](Suback& p) { HandleAck(OpKind::Subscribe, p, now); },
                 [&](Unsuback& p) { HandleAck(OpKind::Unsubscribe, p, now); },
                 [&](Pingresp&) { ping_outstanding_ = false; },
                 [&](mqtt5::Disconnect& p) {
                   const std::string reason_string = p.properties.reason_string.value_or("");
                   const util::Error cause("the MQTT server closed the connection: " +
                                           ReasonText(p.reason, p.properties));
                   events_.push_back(ServerDisconnected{p.reason, reason_string, std::move(p)});
                   EndConnection(cause);
                 },
                 // We never publish with QoS 2 nor receive it, so these answer nothing of ours.
                 [&](Pubrec& p) { LogUnknownAck(type, p.packet_id); },
                 [&](Pubcomp& p) { LogUnknownAck(type, p.packet_id); },
                 [&](Pubrel& p) {
                   Send(Pubcomp{p.packet_id, ReasonCode::PacketIdentifierNotFound, {}}, now);
                 },
                 [&](auto&) { protocol_error(); },  // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, AUTH
             },
             packet);
}

void Session::HandleConnack(const Connack& connack, TimePoint now) {
  if (state_ != State::Connecting) {
    FailConnection(ReasonCode::ProtocolError, util::Error("MQTT server sent a second CONNACK"), now);
    return;
  }
  connack_deadline_.reset();
  if (IsFailure(connack.reason)) {
    const util::Error cause("the MQTT server refused the connection: " +
                            ReasonText(connack.reason, connack.properties));
    events_.push_back(
        ConnectRejected{connack.reason, connack.properties.reason_string.value_or(""), connack});
    EndConnection(cause);
    return;
  }
  state_ = State::Connected;
  const Properties& props = connack.properties;
  if (props.server_keep_alive) keep_alive_ = *props.server_keep_alive;
  if (props.receive_maximum) server_receive_maximum_ = *props.receive_maximum;
  if (props.maximum_packet_size) server_maximum_packet_size_ = *props.maximum_packet_size;
  if (props.maximum_qos) server_maximum_qos_ = *props.maximum_qos;
  if (props.retain_available) server_retain_available_ = *props.retain_available != 0;
  events_.push_back(Connected{connack});

  // Publishes sent on an earlier connection are resent (DUP) only into the same session.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->ever_sent && !connack.session_present) {
      Fail(*it, util::Error("the MQTT server did not resume the session; the message may not have arrived",
                            util::ErrorKind::ConnectionLost));
      it = pending_.erase(it);
      continue;
    }
    ++it;
  }
  SendQueuedPublishes(now);
}

void Session::HandlePublish(mqtt5::Publish publish, TimePoint now) {
  if (publish.qos == QoS::ExactlyOnce) {
    FailConnection(ReasonCode::ProtocolError,
                   util::Error("MQTT server sent a QoS 2 PUBLISH, which we never ask for"), now);
    return;
  }
  if (publish.properties.topic_alias) {
    FailConnection(ReasonCode::TopicAliasInvalid,
                   util::Error("MQTT server sent a topic alias, which we never allow"), now);
    return;
  }
  DeliveryId delivery = 0;
  if (publish.qos == QoS::AtLeastOnce) {
    delivery = next_delivery_++;
    deliveries_[delivery] = {connection_, publish.packet_id};
  }
  events_.push_back(MessageReceived{std::move(publish), delivery});
}

template <typename Ack>
void Session::HandleAck(OpKind kind, const Ack& ack, TimePoint now) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.packet_id == ack.packet_id && p.sent_on_this_connection;
  });
  if (it == pending_.end() || it->kind != kind) {
    LogUnknownAck(TypeOf(Packet(ack)), ack.packet_id);
    return;
  }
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
  if (kind == OpKind::Publish) SendQueuedPublishes(now);
}

void Session::Acknowledge(DeliveryId delivery, TimePoint now) {
  auto it = deliveries_.find(delivery);
  if (it == deliveries_.end()) return;
  const auto [connection, packet_id] = it->second;
  deliveries_.erase(it);
  if (connection == connection_ && state_ == State::Connected)
    Send(Puback{packet_id, ReasonCode::Success, {}}, now);
}

}  // namespace halvern::mqtt5
