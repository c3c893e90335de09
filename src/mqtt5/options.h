#pragma once

// Settings and callbacks of the MQTT 5 client with automatic reconnection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt5/packets.h"
#include "mqtt5/session.h"
#include "mqtt5/transport.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/host_port.h"

namespace halvern::mqtt5 {

class Client;

// The wait before a connection round, from the round's number. Rounds count from 0 at the start
// and again after a connection that lasted kStableConnection (or its keep-alive interval, when
// shorter); a connection lost sooner does not reset the count, so a server that drops every
// connection at once is retried with growing waits.
using Backoff = std::function<std::chrono::milliseconds(int round)>;

// The server a client connects to: its host and port, reached over TLS or, for tests and local
// servers, over plain TCP.
struct ServerAddress : util::HostPort {
  bool tls = true;

  // "tls://host:port" or "mqtt://host:port": how messages name the server.
  std::string URL() const;
};

// Parses "tls://", "mqtts://", "ssl://" (TLS) or "mqtt://", "tcp://" (plain TCP) followed by
// host:port, an IPv6 address in brackets. Without a port: 8883 with TLS, 1883 without.
util::Result<ServerAddress> ParseServerUrl(std::string_view url);

// A connection that lived this long was healthy, whatever cut it: the next round counts from 0.
// Not the keep-alive interval, which may be long (1200 s) while a middlebox cuts idle links
// after a minute.
inline constexpr std::chrono::seconds kStableConnection{30};

// The largest packet accepted from the server, announced in CONNECT. A larger one ends the
// connection as soon as its header arrives, so no server can make the client buffer more.
inline constexpr std::uint32_t kDefaultMaximumPacketSize = 256 * 1024;

struct ClientOptions {
  ServerAddress server;
  std::string clientId;
  std::uint16_t keepAlive = 60;  // seconds; the CONNACK may override it
  bool cleanStart = false;
  std::uint32_t sessionExpiryInterval = 0;  // seconds
  std::string username;                     // sent only when non-empty
  std::string password;                     // bytes; sent only when non-empty
  // How long to wait for the acknowledgement of a packet we sent (CONNACK, SUBACK, UNSUBACK); a
  // PUBACK later than this is logged, and the publish waits on as long as its caller does.
  std::chrono::milliseconds packetTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultPacketTimeout);
  // Bounds each connection attempt: dial, TLS, CONNECT and CONNACK.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The largest packet we accept (see kDefaultMaximumPacketSize); 0: the protocol maximum.
  std::uint32_t maximumPacketSize = kDefaultMaximumPacketSize;
  // How many QoS 1 messages the server may send before we acknowledge one (0: 65535). With
  // wait_for_room it bounds what a slow receiver leaves waiting in the client.
  std::uint16_t receiveMaximum = 0;
  // Flow control for incoming messages: asked on the delivery thread before each message's
  // handlers run (a message that a PublishOffer took at once does not ask); returns true once the
  // receiver can take another message, false when stop ended first (the client is stopping).
  // Meanwhile the message and those behind it stay unacknowledged, so the server holds back
  // further ones. Null: no waiting.
  std::function<bool(const util::Context& stop)> waitForRoom;
  Backoff backoff;  // required: the caller's policy
  // When set, makes every connection instead of the client dialling the server itself (then
  // server only names the server in messages and tls is unused).
  ConnectFunc connect;
  TlsSettings tls;
  // Runs the waits between rounds and measures how long a connection lived; null: the system
  // clock (whose waits run on the monotonic clock).
  util::Clock* clock = nullptr;
};

// A failed connection attempt. A refusal by the server (a CONNACK with a failure reason code)
// carries the code and the reason string; network, TLS and time-limit failures do not.
struct ConnectError {
  util::Error error;
  struct Rejection {
    ReasonCode reason = ReasonCode::UnspecifiedError;
    std::string reasonString;
  };
  std::optional<Rejection> rejection;
};

// Called on the client's own connection thread, one at a time; they may call Subscribe,
// Unsubscribe and Publish (which work meanwhile) and Stop, but must not wait for
// Done() nor destroy the client.
struct ClientCallbacks {
  // After each CONNACK that accepts the connection; resubscribe here when the session is new.
  std::function<void(Client&, const Connack&)> onConnectionUp;
  // After each loss of an established connection; answer true to reconnect. Null: reconnect.
  std::function<bool(const util::Error&)> onConnectionDown;
  // After each failed connection attempt.
  std::function<void(const ConnectError&)> onConnectError;
  // The server sent DISCONNECT (reason code and reason string); on_connection_down follows.
  std::function<void(ReasonCode, const std::string&)> onServerDisconnect;
  // The connection failed under the client (read or write error, keep-alive silence, a malformed
  // packet); on_connection_down follows.
  std::function<void(const util::Error&)> onClientError;
};

// Receives every incoming PUBLISH, on the client's delivery thread, one message at a time.
// Answers whether it handled the message, or an error (which is logged). A QoS 1 message is
// acknowledged once every handler has returned.
using PublishHandler = std::function<util::Result<bool>(const Publish&)>;

// Takes an incoming PUBLISH at once, on the thread that read it (the I/O thread, or a caller
// reading the connection while it waits for an acknowledgement), under the client's lock: it must
// not wait for anything nor call the client. True when it took the message, which is then
// acknowledged at once; false leaves the message to the delivery thread, which waits for room
// (ClientOptions::waitForRoom) and runs the PublishHandler. Messages reach the two in the order
// they came in.
using PublishOffer = std::function<bool(const Publish&)>;

// The server's answer to a publish: for QoS 1 its PUBACK (the reason code may report a refusal,
// such as 0x87; 0x10 "no matching subscribers" is a success), for QoS 0 Success and no PUBACK.
struct PublishResult {
  ReasonCode reason = ReasonCode::Success;
  std::optional<Puback> puback;
};

}  // namespace halvern::mqtt5
