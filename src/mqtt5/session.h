#pragma once

// The MQTT 5 client protocol state machine, without I/O and without threads.
//
// The caller owns the connection and the clock. It feeds the session what happens (a connection
// opened, bytes received, time passing, the connection closed) together with the current time,
// and after every call it drains what the session produced:
//
//   TakeOutput()   bytes to write to the connection, in order;
//   TakeEvents()   what the caller must learn or act on (see Event below);
//   NextDeadline() when to call Tick() next (none: no timer needed).
//
// A typical transport loop:
//
//   session.Open(now);                          // on a fresh connection: queues CONNECT
//   loop:
//     write(session.TakeOutput());
//     for (auto& e : session.TakeEvents()) dispatch(e);   // Connected, MessageReceived, ...
//     arm_timer(session.NextDeadline());
//     wait for bytes / timer / a caller's request:
//       bytes   -> session.Received(bytes, now)
//       timer   -> session.Tick(now)
//       request -> session.Publish(...), Subscribe(...), Acknowledge(...), Cancel(...)
//       error   -> session.Closed(now, error)      // read/write error or end of stream
//
// Connection-ending events (ConnectRejected, ServerDisconnected, ConnectionFailed) mean the
// session has finished with this connection (having queued a DISCONNECT where the protocol wants
// one): write the remaining output, then close the transport. Calling Closed() afterwards is
// harmless. The session object outlives connections: it keeps the QoS 1 publishes that await
// their PUBACK and resends them on the next connection when the server resumes the session.
//
// Not thread-safe: one thread (the transport's I/O thread) calls it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mqtt5/codec.h"
#include "mqtt5/packets.h"
#include "util/error.h"

namespace halvern::mqtt5 {

// Protocol timing runs on the monotonic clock: a step of the wall clock must neither drop a
// healthy connection nor hold back its pings.
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kDefaultPacketTimeout = std::chrono::seconds(10);

// The text of the error returned while no connection is up.
inline constexpr std::string_view kConnectionDownMessage =
    "connection with the MQTT server is currently down";

struct SessionConfig {
  std::string clientId;
  std::string username;          // sent (with its flag) only when non-empty
  std::string password;          // bytes; sent (with its flag) only when non-empty
  std::uint16_t keepAlive = 60;  // seconds; 0 turns keep-alive off. The CONNACK may override it.
  bool cleanStart = false;
  std::uint32_t sessionExpiryInterval = 0;  // seconds; sent as a property when non-zero
  // How long to wait for the CONNACK, SUBACK, UNSUBACK or PUBACK of a packet we sent.
  Duration packetTimeout = kDefaultPacketTimeout;
  // The largest packet we accept; sent in CONNECT when non-zero. 0: the protocol maximum.
  std::uint32_t maximumPacketSize = 0;
  // How many QoS 1 messages the server may send us before we acknowledge one; sent in CONNECT
  // when non-zero. 0: the protocol maximum (65535).
  std::uint16_t receiveMaximum = 0;
};

// Identifies a Subscribe/Unsubscribe/Publish call in the events that finish it.
using OperationId = std::uint64_t;
// Identifies a received QoS 1 PUBLISH for Acknowledge(); 0 for QoS 0 messages.
using DeliveryId = std::uint64_t;

// --- Events -------------------------------------------------------------------------------------

// The CONNACK accepted the connection. Resent and queued publishes are already in the output;
// when the server did not resume the session (session present 0), OperationFailed events for the
// publishes sent earlier and never acknowledged follow this event.
struct Connected {
  Connack connack;
};

// The CONNACK refused the connection (reason code 0x80 or above). Connection over.
struct ConnectRejected {
  ReasonCode reason = ReasonCode::UnspecifiedError;
  std::string reasonString;  // empty when the server sent none
  Connack connack;
};

// The server sent DISCONNECT. Connection over.
struct ServerDisconnected {
  ReasonCode reason = ReasonCode::NormalDisconnection;
  std::string reasonString;  // empty when the server sent none
  Disconnect disconnect;
};

// The session ended the connection: keep-alive silence or, without keep-alive, silence through a
// packet time limit (Timeout kind), no CONNACK in time (Timeout kind), a malformed or too large
// packet or a protocol violation by the server. Connection over.
struct ConnectionFailed {
  util::Error error;
};

// An incoming PUBLISH. For QoS 1 call Acknowledge(delivery) once the handlers have returned; the
// PUBACK is sent then (not at all if the connection was lost meanwhile: the server resends).
struct MessageReceived {
  Publish publish;
  DeliveryId delivery = 0;
};

struct SubscribeCompleted {
  OperationId id = 0;
  Suback suback;  // the caller judges the reason codes
};

struct UnsubscribeCompleted {
  OperationId id = 0;
  Unsuback unsuback;
};

// A QoS 0 publish completes once its bytes are in the output (no puback); a QoS 1 publish when
// its PUBACK arrives, whatever its reason code (IsFailure() tells a refusal; 0x10 "no matching
// subscribers" is a success).
struct PublishCompleted {
  OperationId id = 0;
  std::optional<Puback> puback;
};

// No acknowledgement will come: the packet time limit passed (SUBSCRIBE/UNSUBSCRIBE, Timeout
// kind), the connection was lost (SUBSCRIBE/UNSUBSCRIBE), the server did not resume the session
// (unacknowledged QoS 1 publishes, ConnectionLost kind), or the client was stopped (ConnectionLost
// kind).
struct OperationFailed {
  OperationId id = 0;
  util::Error error;
};

using Event = std::variant<Connected, ConnectRejected, ServerDisconnected, ConnectionFailed, MessageReceived,
                           SubscribeCompleted, UnsubscribeCompleted, PublishCompleted, OperationFailed>;

// --- Session ------------------------------------------------------------------------------------

class Session {
 public:
  enum class State {
    Disconnected,  // no connection (initially, and after every connection ends)
    Connecting,    // CONNECT sent, waiting for the CONNACK
    Connected,     // CONNACK accepted
  };

  explicit Session(SessionConfig config);

  State CurrentState() const { return state_; }
  const SessionConfig& Config() const { return config_; }

  // A new connection is open: queues CONNECT and waits packet_timeout for the CONNACK. Fails
  // (nothing queued) when a connection is already active or the CONNECT cannot be encoded.
  util::Status Open(TimePoint now);

  // The connection is gone (read or write error, end of stream). Pending SUBSCRIBE and UNSUBSCRIBE
  // operations fail with the cause; QoS 1 publishes stay for the next connection. No-op while
  // Disconnected.
  void Closed(TimePoint now, const util::Error& cause);

  // The client stops: queues DISCONNECT with the reason when connected, ends the connection and
  // fails every operation still held, queued publishes included. The caller then writes the
  // output and closes the transport.
  void Disconnect(TimePoint now, ReasonCode reason = ReasonCode::NormalDisconnection);

  // Bytes read from the connection, in any slicing.
  void Received(std::span<const std::uint8_t> bytes, TimePoint now);

  // Time has passed: sends PINGREQ when due, ends the connection after 1.5 keep-alive intervals
  // with no byte received, fails a SUBSCRIBE or UNSUBSCRIBE whose acknowledgement is overdue (an
  // overdue PUBACK is only logged: the publish waits on, see Publish). Without keep-alive
  // an overdue acknowledgement with no byte received since its packet went out also ends the
  // connection: nothing else would notice a dead link. Safe to call at any time; it acts only on
  // what is due.
  void Tick(TimePoint now);

  // When Tick() must next be called; none when nothing is timed.
  std::optional<TimePoint> NextDeadline() const;

  // Operations. Each fails at once with kConnectionDownMessage unless Connected, or when the
  // packet is invalid or larger than the server's maximum packet size. Success returns the id that
  // the finishing event (…Completed or OperationFailed) carries.
  util::Result<OperationId> Subscribe(std::vector<Subscription> subscriptions, TimePoint now,
                                      Properties properties = {});
  util::Result<OperationId> Unsubscribe(std::vector<std::string> topicFilters, TimePoint now,
                                        Properties properties = {});
  // QoS 0 or 1 (QoS 2 is not supported). The packet identifier and DUP flag are the session's to
  // set. A QoS 1 publish beyond the server's receive maximum waits until an earlier one is
  // acknowledged. A QoS 1 publish is held until its PUBACK, however late, or until the caller
  // cancels it: across a lost connection it is sent again (DUP) when the server resumes the
  // session, and fails with the ConnectionLost kind when it does not.
  util::Result<OperationId> Publish(mqtt5::Publish publish, TimePoint now);

  // The caller stopped waiting for the operation (its context ended). No event follows for it. A
  // publish not yet sent is dropped; a packet already sent keeps its packet identifier until the
  // acknowledgement arrives or the connection ends, so a late acknowledgement is not mistaken
  // for another packet's.
  void Cancel(OperationId id);

  // The handlers of a received QoS 1 message have returned: queue its PUBACK. PUBACKs go out in
  // the order their messages came in: one acknowledged ahead of an earlier message waits for it.
  void Acknowledge(DeliveryId delivery, TimePoint now);

  Bytes TakeOutput();
  std::vector<Event> TakeEvents();
  // The same into the caller's containers (cleared first), whose capacity the session keeps
  // for next time: no allocation per packet.
  void TakeOutput(Bytes& into);
  void TakeEvents(std::vector<Event>& into);

  // The values in force on the current connection (after the CONNACK's overrides).
  std::uint16_t KeepAlive() const { return keepAlive_; }
  std::uint16_t ServerReceiveMaximum() const { return serverReceiveMaximum_; }
  std::uint32_t ServerMaximumPacketSize() const { return serverMaximumPacketSize_; }
  // QoS 1 publishes sent and not yet acknowledged.
  std::size_t InFlightPublishes() const;

 private:
  enum class OpKind { Subscribe, Unsubscribe, Publish };

  // A SUBSCRIBE or UNSUBSCRIBE awaiting its acknowledgement, or a QoS 1 publish not yet
  // acknowledged (sent or waiting to be sent).
  struct Pending {
    OperationId id = 0;  // 0 once the caller cancelled it
    OpKind kind = OpKind::Publish;
    Packet packet;
    std::uint16_t packetId = 0;  // 0 while none is assigned
    bool sentOnThisConnection = false;
    bool everSent = false;
    std::optional<TimePoint> deadline;
  };

  void send(const Packet& packet, TimePoint now);
  void handlePacket(Packet packet, TimePoint now);
  void handleConnack(const Connack& connack, TimePoint now);
  void handlePublish(mqtt5::Publish publish, TimePoint now);
  template <typename Ack>
  void handleAck(OpKind kind, const Ack& ack, TimePoint now);
  void sendQueuedPublishes(TimePoint now);
  // Ends the connection for a fault; sends DISCONNECT with the reason when one is given.
  void failConnection(std::optional<ReasonCode> reason, const util::Error& error, TimePoint now);
  void endConnection(const util::Error& cause);
  void fail(Pending& pending, util::Error error);
  util::Result<std::uint16_t> allocatePacketId();
  util::Result<OperationId> enqueue(OpKind kind, Packet packet, TimePoint now);

  SessionConfig config_;
  State state_ = State::Disconnected;
  std::uint64_t connection_ = 0;  // counts connections, to tell stale deliveries apart

  // Negotiated on each CONNACK.
  std::uint16_t keepAlive_ = 0;
  std::uint16_t serverReceiveMaximum_ = 65535;
  std::uint32_t serverMaximumPacketSize_ = kMaxPacketSize;
  std::uint8_t serverMaximumQos_ = 1;
  bool serverRetainAvailable_ = true;

  std::optional<TimePoint> connackDeadline_;
  TimePoint lastSent_{};
  TimePoint lastReceived_{};
  bool pingOutstanding_ = false;

  std::deque<Pending> pending_;  // in the order of the calls
  std::uint16_t nextPacketId_ = 1;
  OperationId nextOperation_ = 1;
  DeliveryId nextDelivery_ = 1;
  // A received QoS 1 message not yet acknowledged to the server.
  struct Unacknowledged {
    std::uint64_t connection = 0;
    std::uint16_t packetId = 0;
    bool handled = false;  // Acknowledge was called; its PUBACK waits for the earlier ones
  };
  std::map<DeliveryId, Unacknowledged> deliveries_;  // in arrival order

  Bytes input_;
  Bytes output_;
  Bytes sizeCheck_;  // scratch for Publish's size check
  std::vector<Event> events_;
};

}  // namespace halvern::mqtt5
