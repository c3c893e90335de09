// The session's operations: SUBSCRIBE, UNSUBSCRIBE and PUBLISH, and their packet identifiers.

#include <fmt/format.h>

#include <algorithm>

#include "mqtt5/session.h"

namespace halvern::mqtt5 {

// The QoS check runs before enqueue looks at the connection, so a QoS 2 request gets that error
// even while disconnected.
util::Result<OperationId> Session::Subscribe(std::vector<Subscription> subscriptions, TimePoint now,
                                             Properties properties) {
  for (const Subscription& s : subscriptions) {
    if (s.maxQos == QoS::ExactlyOnce) return util::Fail("subscribe: QoS 2 is not supported");
  }
  return enqueue(OpKind::Subscribe, mqtt5::Subscribe{0, std::move(properties), std::move(subscriptions)},
                 now);
}

util::Result<OperationId> Session::Unsubscribe(std::vector<std::string> topicFilters, TimePoint now,
                                               Properties properties) {
  return enqueue(OpKind::Unsubscribe, mqtt5::Unsubscribe{0, std::move(properties), std::move(topicFilters)},
                 now);
}

util::Result<OperationId> Session::enqueue(OpKind kind, Packet packet, TimePoint now) {
  if (state_ != State::Connected)
    return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
  auto packetId = allocatePacketId();
  if (!packetId) return std::unexpected(packetId.error());
  // The lambda must compile for every packet type, so the requires test picks those with
  // subscriptions or topicFilters, the two kinds that reach this method.
  std::visit(
      [&](auto& p) {
        if constexpr (
            requires { p.subscriptions; } || requires { p.topicFilters; })
          p.packetId = *packetId;
      },
      packet);
  // Encoding goes to a local buffer first, so a failure leaves output_ and pending_ as they were;
  // the identifier, not recorded in pending_, counts as free again.
  Bytes bytes;
  if (auto st = mqtt5::Encode(packet, bytes, serverMaximumPacketSize_); !st) {
    return std::unexpected(st.error());
  }
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  lastSent_ = now;
  const OperationId id = nextOperation_++;
  pending_.push_back(
      Pending{id, kind, std::move(packet), *packetId, true, true, now + config_.packetTimeout});
  return id;
}

util::Result<OperationId> Session::Publish(mqtt5::Publish publish, TimePoint now) {
  if (state_ != State::Connected)
    return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
  if (publish.qos == QoS::ExactlyOnce) return util::Fail("publish: QoS 2 is not supported");
  if (static_cast<std::uint8_t>(publish.qos) > serverMaximumQos_) {
    return util::Fail(fmt::format("publish: the MQTT server accepts QoS {} at most", serverMaximumQos_));
  }
  if (publish.retain && !serverRetainAvailable_) {
    return util::Fail("publish: the MQTT server does not support retained messages");
  }
  publish.dup = false;
  if (publish.qos == QoS::AtMostOnce) {
    publish.packetId = 0;
    if (auto st = mqtt5::Encode(publish, output_, serverMaximumPacketSize_); !st)
      return std::unexpected(st.error());
    lastSent_ = now;
    const OperationId id = nextOperation_++;
    events_.push_back(PublishCompleted{id, std::nullopt});
    return id;
  }
  // Checked now, so that a packet too large fails at once even when it has to wait its turn.
  publish.packetId = 1;  // a stand-in: every identifier takes two bytes
  sizeCheck_.clear();
  if (auto st = mqtt5::Encode(publish, sizeCheck_, serverMaximumPacketSize_); !st)
    return std::unexpected(st.error());
  publish.packetId = 0;
  const OperationId id = nextOperation_++;
  // Joins behind earlier publishes with no identifier yet; sendQueuedPublishes then sends it at
  // once or leaves it waiting, and the caller gets its id either way.
  pending_.push_back(Pending{id, OpKind::Publish, std::move(publish), 0, false, false, std::nullopt});
  sendQueuedPublishes(now);
  return id;
}

// Walks pending_ from the oldest and sends publishes until the server's receive maximum is
// reached. With a maximum of 2 and publishes A, B and C, A and B go out and C waits; the PUBACK
// for A makes handleAck call this again, which sends C.
void Session::sendQueuedPublishes(TimePoint now) {
  if (state_ != State::Connected) return;
  std::size_t inFlight = InFlightPublishes();
  for (auto it = pending_.begin(); it != pending_.end() && inFlight < serverReceiveMaximum_;) {
    if (it->kind != OpKind::Publish || it->sentOnThisConnection) {
      ++it;
      continue;
    }
    // A publish that still has an identifier from an earlier connection keeps it, since MQTT
    // requires a resend to carry the original one.
    if (it->packetId == 0) {
      auto packetId = allocatePacketId();
      if (!packetId) break;  // every identifier is taken: wait for acknowledgements
      it->packetId = *packetId;
    }
    auto& publish = std::get<mqtt5::Publish>(it->packet);
    publish.packetId = it->packetId;
    publish.dup = it->everSent;
    // The limit may have shrunk since the first attempt (a new connection, a new CONNACK).
    if (auto st = mqtt5::Encode(publish, output_, serverMaximumPacketSize_); !st) {
      // fail needs the entry, so it runs before erase. Dropping the entry also frees its
      // identifier.
      fail(*it, st.error());
      it = pending_.erase(it);
      continue;
    }
    lastSent_ = now;
    it->sentOnThisConnection = true;
    it->everSent = true;
    it->deadline = now + config_.packetTimeout;
    ++inFlight;
    ++it;
  }
}

void Session::Cancel(OperationId id) {
  // Entries cancelled earlier have id 0, so searching for 0 could hit one of them.
  if (id == 0) return;
  auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return;
  if (it->sentOnThisConnection) {
    it->id = 0;  // keeps its packet identifier until the acknowledgement or the end of the connection
  } else {
    pending_.erase(it);
  }
}

// Tries identifiers in turn from nextPacketId_, skipping those held in pending_; 0 is never tried,
// as it marks an entry without one. With nextPacketId_ at 65535 and that value taken, 1 is tried
// next and, if free, returned with nextPacketId_ left at 2. The caller must record the result in
// pending_ to reserve it.
util::Result<std::uint16_t> Session::allocatePacketId() {
  for (int tries = 0; tries < 65535; ++tries) {
    const std::uint16_t candidate = nextPacketId_;
    nextPacketId_ = candidate == 65535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
    const bool taken = std::any_of(pending_.begin(), pending_.end(),
                                   [candidate](const Pending& p) { return p.packetId == candidate; });
    if (!taken) return candidate;
  }
  return util::Fail("no free MQTT packet identifier");
}

}  // namespace halvern::mqtt5
