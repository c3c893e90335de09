#include "mqtt5/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/logger.h"

namespace halvern::mqtt5 {
namespace {

// Nothing received for this many keep-alive intervals means the link is dead.
constexpr int kSilencePerMille = 1500;

std::int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Session::Session(SessionConfig config) : config_(std::move(config)) {}

util::Status Session::Open(TimePoint now) {
  if (state_ != State::Disconnected) return util::Fail("MQTT session: a connection is already active");
  Connect connect;
  connect.client_id = config_.client_id;
  connect.clean_start = config_.clean_start;
  connect.keep_alive = config_.keep_alive;
  if (!config_.username.empty()) connect.username = config_.username;
  if (!config_.password.empty()) connect.password = config_.password;
  if (config_.session_expiry_interval != 0) {
    connect.properties.session_expiry_interval = config_.session_expiry_interval;
  }
  if (config_.maximum_packet_size != 0) connect.properties.maximum_packet_size = config_.maximum_packet_size;
  if (config_.receive_maximum != 0) connect.properties.receive_maximum = config_.receive_maximum;
  Bytes bytes;
  if (auto st = Encode(connect, bytes); !st) return st;

  ++connection_;
  state_ = State::Connecting;
  input_.clear();
  output_ = std::move(bytes);
  last_sent_ = now;
  last_received_ = now;
  ping_outstanding_ = false;
  connack_deadline_ = now + config_.packet_timeout;
  keep_alive_ = config_.keep_alive;
  server_receive_maximum_ = 65535;
  server_maximum_packet_size_ = kMaxPacketSize;
  server_maximum_qos_ = 1;
  server_retain_available_ = true;
  return {};
}

void Session::Closed(TimePoint, const util::Error& cause) {
  if (state_ == State::Disconnected) return;
  EndConnection(cause);
}

void Session::Disconnect(TimePoint now, ReasonCode reason) {
  if (state_ == State::Connected) Send(mqtt5::Disconnect{reason, {}}, now);
  // For a publish this is a lost connection like any other: it may not have arrived.
  const util::Error stopped("the MQTT client was stopped", util::ErrorKind::ConnectionLost);
  if (state_ != State::Disconnected) EndConnection(stopped);
  for (Pending& p : pending_) Fail(p, stopped);
  pending_.clear();
}

void Session::Received(std::span<const std::uint8_t> bytes, TimePoint now) {
  if (state_ == State::Disconnected) return;
  // Any byte shows the link alive: a large packet arriving slowly over a slow link is no silence.
  if (!bytes.empty()) last_received_ = now;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  const std::uint32_t limit = config_.maximum_packet_size != 0 ? config_.maximum_packet_size : kMaxPacketSize;
  std::size_t offset = 0;
  while (state_ != State::Disconnected) {
    DecodeResult result = mqtt5::Decode(std::span(input_).subspan(offset), limit);
    if (std::holds_alternative<NeedMore>(result)) break;
    if (auto* error = std::get_if<DecodeError>(&result)) {
      FailConnection(error->reason, util::Error("invalid packet from the MQTT server: " + error->message),
                     now);
      break;
    }
    auto& decoded = std::get<Decoded>(result);
    offset += decoded.size;
    HandlePacket(std::move(decoded.packet), now);
  }
  if (state_ == State::Disconnected) {
    input_.clear();
  } else {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

void Session::Tick(TimePoint now) {
  if (state_ == State::Connecting) {
    if (connack_deadline_ && now >= *connack_deadline_) {
      FailConnection(std::nullopt,
                     util::Error(fmt::format("no CONNACK from the MQTT server within {} ms",
                                             Millis(config_.packet_timeout)),
                                 util::ErrorKind::Timeout),
                     now);
    }
    return;
  }
  if (state_ != State::Connected) return;
  if (keep_alive_ > 0) {
    const auto interval = std::chrono::seconds(keep_alive_);
    if (now >= last_received_ + std::chrono::milliseconds(std::int64_t{keep_alive_} * kSilencePerMille)) {
      FailConnection(
          std::nullopt,
          util::Error(fmt::format("nothing received from the MQTT server for {} ms (keep-alive {} s)",
                                  Millis(now - last_received_), keep_alive_),
                      util::ErrorKind::Timeout),
          now);
      return;
    }
    // A ping is also due when we keep sending but hear nothing, so that a healthy link always
    // answers within the silence limit.
    if (!ping_outstanding_ && (now >= last_sent_ + interval || now >= last_received_ + interval)) {
      Send(Pingreq{}, now);
      ping_outstanding_ = true;
    }
  }
  bool silent_through_a_limit = false;
  for (Pending& p : pending_) {
    if (p.id == 0 || !p.sent_on_this_connection || !p.deadline || now < *p.deadline) continue;
    if (last_received_ <= *p.deadline - config_.packet_timeout) silent_through_a_limit = true;
    if (p.kind == OpKind::Publish) {
      // A late PUBACK still completes the publish, and a lost connection sends it again: the
      // caller's own time limit decides how long it waits, the keep-alive whether the link is dead.
      logging::Warn("No PUBACK within the packet time limit; still waiting for it",
                    {{"packet_id", p.packet_id}, {"waitedMs", Millis(config_.packet_timeout)}});
      p.deadline.reset();
      continue;
    }
    const std::string_view ack = p.kind == OpKind::Subscribe ? "SUBACK" : "UNSUBACK";
    Fail(p, util::Error(
                fmt::format("no {} from the MQTT server within {} ms", ack, Millis(config_.packet_timeout)),
                util::ErrorKind::Timeout));
    // The packet identifier stays taken until the late acknowledgement or the end of the connection.
    p.id = 0;
    p.deadline.reset();
  }
  if (keep_alive_ == 0 && silent_through_a_limit) {
    FailConnection(std::nullopt,
                   util::Error(fmt::format("nothing received from the MQTT server for {} ms while waiting "
                                           "for an acknowledgement (keep-alive off)",
                                           Millis(now - last_received_)),
                               util::ErrorKind::Timeout),
                   now);
  }
}

std::optional<TimePoint> Session::NextDeadline() const {
  std::optional<TimePoint> next;
  auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (state_ == State::Connecting && connack_deadline_) consider(*connack_deadline_);
  if (state_ != State::Connected) return next;
  if (keep_alive_ > 0) {
    consider(last_received_ + std::chrono::milliseconds(std::int64_t{keep_alive_} * kSilencePerMille));
    if (!ping_outstanding_)
      consider(std::min(last_sent_, last_received_) + std::chrono::seconds(keep_alive_));
  }
  for (const Pending& p : pending_) {
    if (p.id != 0 && p.sent_on_this_connection && p.deadline) consider(*p.deadline);
  }
  return next;
}

Bytes Session::TakeOutput() { return std::exchange(output_, {}); }

std::vector<Event> Session::TakeEvents() { return std::exchange(events_, {}); }

void Session::TakeOutput(Bytes& into) {
  into.clear();
  into.swap(output_);
}

void Session::TakeEvents(std::vector<Event>& into) {
  into.clear();
  into.swap(events_);
}

std::size_t Session::in_flight_publishes() const {
  return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) {
    return p.kind == OpKind::Publish && p.sent_on_this_connection;
  }));
}

void Session::Send(const Packet& packet, TimePoint now) {
  if (auto st = mqtt5::Encode(packet, output_); !st) {
    // Callers check packets before they get here; this is a fault of ours, not the server's.
    logging::Error("MQTT packet could not be encoded", {{"error", st.error()}});
    return;
  }
  last_sent_ = now;
}

void Session::FailConnection(std::optional<ReasonCode> reason, const util::Error& error, TimePoint now) {
  if (state_ == State::Disconnected) return;
  if (reason && state_ == State::Connected) Send(mqtt5::Disconnect{*reason, {}}, now);
  events_.push_back(ConnectionFailed{error});
  EndConnection(error);
}

void Session::EndConnection(const util::Error& cause) {
  state_ = State::Disconnected;
  connack_deadline_.reset();
  ping_outstanding_ = false;
  input_.clear();
  deliveries_.clear();  // their PUBACKs would go nowhere; the server sends the messages again
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->id == 0 && it->sent_on_this_connection) {
      it = pending_.erase(it);  // only held its packet identifier
      continue;
    }
    if (it->kind != OpKind::Publish) {
      const std::string_view ack = it->kind == OpKind::Subscribe ? "SUBACK" : "UNSUBACK";
      Fail(*it, util::Error::Wrap(fmt::format("connection lost before the {} arrived", ack), cause,
                                  util::ErrorKind::ConnectionLost));
      it = pending_.erase(it);
      continue;
    }
    it->sent_on_this_connection = false;
    it->deadline.reset();
    ++it;
  }
}

void Session::Fail(Pending& pending, util::Error error) {
  if (pending.id != 0) events_.push_back(OperationFailed{pending.id, std::move(error)});
}

}  // namespace halvern::mqtt5
