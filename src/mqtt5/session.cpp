/*
 * Runs the client side of an MQTT session as a state machine driven from outside: the caller
 * passes in received bytes and the current time, then collects bytes to send and events. Open()
 * queues a CONNECT, Received() cuts the input into packets, and Tick() acts on limits that have
 * passed, with NextDeadline() saying when it is next needed. Every way a connection ends here goes
 * through endConnection(), which keeps unacknowledged publishes for a later connection and fails
 * subscribes and unsubscribes.
 */
#include "mqtt5/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/logger.h"

namespace halvern::mqtt5 {
namespace {

// Nothing received for this many keep-alive intervals means the link is dead.
constexpr int kSilencePerMille = 1500;

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Session::Session(SessionConfig config) : config_(std::move(config)) {}

util::Status Session::Open(TimePoint now) {
  if (state_ != State::Disconnected) return util::Fail("MQTT session: a connection is already active");
  Connect connect;
  connect.clientId = config_.clientId;
  connect.cleanStart = config_.cleanStart;
  connect.keepAlive = config_.keepAlive;
  if (!config_.username.empty()) connect.username = config_.username;
  if (!config_.password.empty()) connect.password = config_.password;
  // For this and the two settings below, 0 means not configured, and the property is left out so
  // that the protocol's default applies.
  if (config_.sessionExpiryInterval != 0) {
    connect.properties.sessionExpiryInterval = config_.sessionExpiryInterval;
  }
  if (config_.maximumPacketSize != 0) connect.properties.maximumPacketSize = config_.maximumPacketSize;
  if (config_.receiveMaximum != 0) connect.properties.receiveMaximum = config_.receiveMaximum;
  // Encoded into a local buffer first, so a failure returns with the session still Disconnected
  // and unchanged.
  Bytes bytes;
  if (auto st = Encode(connect, bytes); !st) return st;

  ++connection_;
  state_ = State::Connecting;
  input_.clear();
  output_ = std::move(bytes);
  // Both clocks start now, so silence on an earlier connection does not count against this one.
  lastSent_ = now;
  lastReceived_ = now;
  pingOutstanding_ = false;
  connackDeadline_ = now + config_.packetTimeout;
  keepAlive_ = config_.keepAlive;
  // Back to starting values, so limits learned from an earlier connection do not carry over. 65535
  // is what MQTT 5 assumes when a CONNACK names no Receive Maximum.
  serverReceiveMaximum_ = 65535;
  serverMaximumPacketSize_ = kMaxPacketSize;
  serverMaximumQos_ = 1;
  serverRetainAvailable_ = true;
  return {};
}

// For a connection the caller already knows is gone, so no ConnectionFailed event is raised,
// unlike in failConnection().
void Session::Closed(TimePoint, const util::Error& cause) {
  if (state_ == State::Disconnected) return;
  endConnection(cause);
}

void Session::Disconnect(TimePoint now, ReasonCode reason) {
  if (state_ == State::Connected) send(mqtt5::Disconnect{reason, {}}, now);
  // For a publish this is a lost connection like any other: it may not have arrived.
  const util::Error stopped("the MQTT client was stopped", util::ErrorKind::ConnectionLost);
  if (state_ != State::Disconnected) endConnection(stopped);
  // endConnection() has kept the publishes for a later connection; none will follow a stop, so
  // they fail here. This also covers those left over when the session was already disconnected.
  for (Pending& p : pending_) fail(p, stopped);
  pending_.clear();
}

void Session::Received(std::span<const std::uint8_t> bytes, TimePoint now) {
  if (state_ == State::Disconnected) return;
  // Any byte shows the link alive: a large packet arriving slowly over a slow link is no silence.
  if (!bytes.empty()) lastReceived_ = now;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  const std::uint32_t limit = config_.maximumPacketSize != 0 ? config_.maximumPacketSize : kMaxPacketSize;
  std::size_t offset = 0;
  // Takes out every complete packet, as one read may hold several or only part of one. The state
  // is tested each time round because handling a packet can end the connection.
  while (state_ != State::Disconnected) {
    DecodeResult result = mqtt5::Decode(std::span(input_).subspan(offset), limit);
    if (std::holds_alternative<NeedMore>(result)) break;
    if (auto* error = std::get_if<DecodeError>(&result)) {
      failConnection(error->reason, util::Error("invalid packet from the MQTT server: " + error->message),
                     now);
      break;
    }
    auto& decoded = std::get<Decoded>(result);
    offset += decoded.size;
    handlePacket(std::move(decoded.packet), now);
  }
  if (state_ == State::Disconnected) {
    input_.clear();
  } else {
    // Drops the decoded packets in one go; the unfinished tail stays for the next call.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

void Session::Tick(TimePoint now) {
  if (state_ == State::Connecting) {
    if (connackDeadline_ && now >= *connackDeadline_) {
      failConnection(std::nullopt,
                     util::Error(fmt::format("no CONNACK from the MQTT server within {} ms",
                                             millis(config_.packetTimeout)),
                                 util::ErrorKind::Timeout),
                     now);
    }
    return;
  }
  if (state_ != State::Connected) return;
  if (keepAlive_ > 0) {
    const auto interval = std::chrono::seconds(keepAlive_);
    // With a keep-alive of 60 s the limit is 60 * 1500 = 90000 ms after the last byte received,
    // while a ping falls due after 60 s, leaving 30 s for the answer.
    if (now >= lastReceived_ + std::chrono::milliseconds(std::int64_t{keepAlive_} * kSilencePerMille)) {
      failConnection(
          std::nullopt,
          util::Error(fmt::format("nothing received from the MQTT server for {} ms (keep-alive {} s)",
                                  millis(now - lastReceived_), keepAlive_),
                      util::ErrorKind::Timeout),
          now);
      return;
    }
    // A ping is also due when we keep sending but hear nothing, so that a healthy link always
    // answers within the silence limit.
    if (!pingOutstanding_ && (now >= lastSent_ + interval || now >= lastReceived_ + interval)) {
      send(Pingreq{}, now);
      pingOutstanding_ = true;
    }
  }
  bool silentThroughALimit = false;
  for (Pending& p : pending_) {
    if (p.id == 0 || !p.sentOnThisConnection || !p.deadline || now < *p.deadline) continue;
    // True when nothing came in during the whole time limit before this deadline. With a 10 s
    // limit and a deadline at 30 s, that means the last byte came at 20 s or earlier.
    if (lastReceived_ <= *p.deadline - config_.packetTimeout) silentThroughALimit = true;
    if (p.kind == OpKind::Publish) {
      // A late PUBACK still completes the publish, and a lost connection sends it again: the
      // caller's own time limit decides how long it waits, the keep-alive whether the link is dead.
      logging::Warn("No PUBACK within the packet time limit; still waiting for it",
                    {{"packet_id", p.packetId}, {"waitedMs", millis(config_.packetTimeout)}});
      // Clears the deadline so the warning is logged once and NextDeadline() does not keep
      // returning a time already past.
      p.deadline.reset();
      continue;
    }
    const std::string_view ack = p.kind == OpKind::Subscribe ? "SUBACK" : "UNSUBACK";
    fail(p, util::Error(
                fmt::format("no {} from the MQTT server within {} ms", ack, millis(config_.packetTimeout)),
                util::ErrorKind::Timeout));
    // The packet identifier stays taken until the late acknowledgement or the end of the connection.
    p.id = 0;
    p.deadline.reset();
  }
  // With keep-alive on, the silence check above decides. This waits until the loop is done because
  // failConnection() erases entries from pending_.
  if (keepAlive_ == 0 && silentThroughALimit) {
    failConnection(std::nullopt,
                   util::Error(fmt::format("nothing received from the MQTT server for {} ms while waiting "
                                           "for an acknowledgement (keep-alive off)",
                                           millis(now - lastReceived_)),
                               util::ErrorKind::Timeout),
                   now);
  }
}

// Mirrors the conditions in Tick(); a limit added there must be added here too, or the caller may
// wake too late for it. Empty means that no time limit is running.
std::optional<TimePoint> Session::NextDeadline() const {
  std::optional<TimePoint> next;
  auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (state_ == State::Connecting && connackDeadline_) consider(*connackDeadline_);
  if (state_ != State::Connected) return next;
  if (keepAlive_ > 0) {
    consider(lastReceived_ + std::chrono::milliseconds(std::int64_t{keepAlive_} * kSilencePerMille));
    // The earlier of the two ping conditions in Tick(): last sent at 100 s, last received at 130 s
    // and a keep-alive of 60 s give 160 s. Left out while a ping is outstanding, since the time
    // could already be past.
    if (!pingOutstanding_) consider(std::min(lastSent_, lastReceived_) + std::chrono::seconds(keepAlive_));
  }
  for (const Pending& p : pending_) {
    if (p.id != 0 && p.sentOnThisConnection && p.deadline) consider(*p.deadline);
  }
  return next;
}

Bytes Session::TakeOutput() { return std::exchange(output_, {}); }

std::vector<Event> Session::TakeEvents() { return std::exchange(events_, {}); }

void Session::TakeOutput(Bytes& into) {
  // Emptied first, so the swap hands the session an empty buffer and nothing is sent twice.
  into.clear();
  into.swap(output_);
}

void Session::TakeEvents(std::vector<Event>& into) {
  into.clear();
  into.swap(events_);
}

// Publishes kept from a lost connection do not count until they are sent on the current one.
std::size_t Session::InFlightPublishes() const {
  return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) {
    return p.kind == OpKind::Publish && p.sentOnThisConnection;
  }));
}

void Session::send(const Packet& packet, TimePoint now) {
  if (auto st = mqtt5::Encode(packet, output_); !st) {
    // Callers check packets before they get here; this is a fault of ours, not the server's.
    logging::Error("MQTT packet could not be encoded", {{"error", st.error()}});
    return;
  }
  // Only a packet that was encoded moves the ping timer.
  lastSent_ = now;
}

void Session::failConnection(std::optional<ReasonCode> reason, const util::Error& error, TimePoint now) {
  if (state_ == State::Disconnected) return;
  // Must come before endConnection(), which leaves the Connected state. The DISCONNECT remains in
  // output_ afterwards, so the caller can still collect and send it.
  if (reason && state_ == State::Connected) send(mqtt5::Disconnect{*reason, {}}, now);
  events_.push_back(ConnectionFailed{error});
  endConnection(error);
}

void Session::endConnection(const util::Error& cause) {
  state_ = State::Disconnected;
  connackDeadline_.reset();
  pingOutstanding_ = false;
  input_.clear();
  deliveries_.clear();  // their PUBACKs would go nowhere; the server sends the messages again
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Tick() has already reported this operation as timed out, so it goes without a second event.
    if (it->id == 0 && it->sentOnThisConnection) {
      it = pending_.erase(it);  // only held its packet identifier
      continue;
    }
    if (it->kind != OpKind::Publish) {
      const std::string_view ack = it->kind == OpKind::Subscribe ? "SUBACK" : "UNSUBACK";
      fail(*it, util::Error::Wrap(fmt::format("connection lost before the {} arrived", ack), cause,
                                  util::ErrorKind::ConnectionLost));
      it = pending_.erase(it);
      continue;
    }
    // Marks the publish as not sent, so Tick() and InFlightPublishes() pass over it while there is
    // no connection.
    it->sentOnThisConnection = false;
    it->deadline.reset();
    ++it;
  }
}

// An id of 0 means the outcome was already reported, so no event is raised. The entry itself
// stays; removing it is up to the caller.
void Session::fail(Pending& pending, util::Error error) {
  if (pending.id != 0) events_.push_back(OperationFailed{pending.id, std::move(error)});
}

}  // namespace halvern::mqtt5
