// The session's operations: SUBSCRIBE, UNSUBSCRIBE and PUBLISH, and their packet identifiers.

#include <fmt/format.h>

#include <algorithm>

#include "mqtt5/session.h"

namespace halvern::mqtt5 {

util::Result<OperationId> Session::Subscribe(std::vector<Subscription> subscriptions, TimePoint now,
                                             Properties properties) {
  for (const Subscription& s : subscriptions) {
    if (s.max_qos == QoS::ExactlyOnce) return util::Fail("subscribe: QoS 2 is not supported");
  }
  return Enqueue(OpKind::Subscribe, mqtt5::Subscribe{0, std::move(properties), std::move(subscriptions)},
                 now);
}

util::Result<OperationId> Session::Unsubscribe(std::vector<std::string> topic_filters, TimePoint now,
                                               Properties properties) {
  return Enqueue(OpKind::Unsubscribe, mqtt5::Unsubscribe{0, std::move(properties), std::move(topic_filters)},
                 now);
}

util::Result<OperationId> Session::Enqueue(OpKind kind, Packet packet, TimePoint now) {
  if (state_ != State::Connected)
    return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
  auto packet_id = AllocatePacketId();
  if (!packet_id) return std::unexpected(packet_id.error());
  std::visit(
      [&](auto& p) {
        if constexpr (
            requires { p.subscriptions; } || requires { p.topic_filters; })
          p.packet_id = *packet_id;
      },
      packet);
  Bytes bytes;
  if (auto st = mqtt5::Encode(packet, bytes, server_maximum_packet_size_); !st) {
    return std::unexpected(st.error());
  }
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  last_sent_ = now;
  const OperationId id = next_operation_++;
  pending_.push_back(
      Pending{id, kind, std::move(packet), *packet_id, true, true, now + config_.packet_timeout});
  return id;
}

util::Result<OperationId> Session::Publish(mqtt5::Publish publish, TimePoint now) {
  if (state_ != State::Connected)
    return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
  if (publish.qos == QoS::ExactlyOnce) return util::Fail("publish: QoS 2 is not supported");
  if (static_cast<std::uint8_t>(publish.qos) > server_maximum_qos_) {
    return util::Fail(fmt::format("publish: the MQTT server accepts QoS {} at most", server_maximum_qos_));
  }
  if (publish.retain && !server_retain_available_) {
    return util::Fail("publish: the MQTT server does not support retained messages");
  }
  publish.dup = false;
  if (publish.qos == QoS::AtMostOnce) {
    publish.packet_id = 0;
    if (auto st = mqtt5::Encode(publish, output_, server_maximum_packet_size_); !st)
      return std::unexpected(st.error());
    last_sent_ = now;
    const OperationId id = next_operation_++;
    events_.push_back(PublishCompleted{id, std::nullopt});
    return id;
  }
  // Checked now, so that a packet too large fails at once even when it has to wait its turn.
  publish.packet_id = 1;  // a stand-in: every identifier takes two bytes
  size_check_.clear();
  if (auto st = mqtt5::Encode(publish, size_check_, server_maximum_packet_size_); !st)
    return std::unexpected(st.error());
  publish.packet_id = 0;
  const OperationId id = next_operation_++;
  pending_.push_back(Pending{id, OpKind::Publish, std::move(publish), 0, false, false, std::nullopt});
  SendQueuedPublishes(now);
  return id;
}

void Session::SendQueuedPublishes(TimePoint now) {
  if (state_ != State::Connected) return;
  std::size_t in_flight = in_flight_publishes();
  for (auto it = pending_.begin(); it != pending_.end() && in_flight < server_receive_maximum_;) {
    if (it->kind != OpKind::Publish || it->sent_on_this_connection) {
      ++it;
      continue;
    }
    if (it->packet_id == 0) {
      auto packet_id = AllocatePacketId();
      if (!packet_id) break;  // every identifier is taken: wait for acknowledgements
      it->packet_id = *packet_id;
    }
    auto& publish = std::get<mqtt5::Publish>(it->packet);
    publish.packet_id = it->packet_id;
    publish.dup = it->ever_sent;
    // The limit may have shrunk since the first attempt (a new connection, a new CONNACK).
    if (auto st = mqtt5::Encode(publish, output_, server_maximum_packet_size_); !st) {
      Fail(*it, st.error());
      it = pending_.erase(it);
      continue;
    }
    last_sent_ = now;
    it->sent_on_this_connection = true;
    it->ever_sent = true;
    it->deadline = now + config_.packet_timeout;
    ++in_flight;
    ++it;
  }
}

void Session::Cancel(OperationId id) {
  if (id == 0) return;
  auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return;
  if (it->sent_on_this_connection) {
    it->id = 0;  // keeps its packet identifier until the acknowledgement or the end of the connection
  } else {
    pending_.erase(it);
  }
}

util::Result<std::uint16_t> Session::AllocatePacketId() {
  for (int tries = 0; tries < 65535; ++tries) {
    const std::uint16_t candidate = next_packet_id_;
    next_packet_id_ = candidate == 65535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
    const bool taken = std::any_of(pending_.begin(), pending_.end(),
                                   [candidate](const Pending& p) { return p.packet_id == candidate; });
    if (!taken) return candidate;
  }
  return util::Fail("no free MQTT packet identifier");
}

}  // namespace halvern::mqtt5
