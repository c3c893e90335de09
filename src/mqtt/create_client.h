#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "model/connection_info.h"
#include "mqtt/bootstrapper_settings.h"
#include "mqtt/managed_client.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt {

inline constexpr std::chrono::milliseconds kMinConnectTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kAuthTokenBytes = 32;
// Requests the server may send a client before it acknowledges one. While the request queue is
// full no acknowledgement goes out, so this bounds what waits in each client: at most this many
// payloads (each at most the maximum packet size).
inline constexpr std::uint16_t kReceiveMaximum = 32;

// The time limits a client's connection settings derive from its connection information.
struct ConnectionLimits {
  std::chrono::milliseconds packet;   // MqttPingTimeoutMillis when positive, else the client's default (10 s)
  std::chrono::milliseconds connect;  // the larger of 10 s and the packet limit
  std::int64_t backoffCapSeconds;     // D - O, clamped to 1..1800 by the backoff
};
ConnectionLimits ConnectionLimitsFor(const model::ConnectionInfo& info);

// Starts an MQTT client for one bootstrap's connection information and waits until it is connected
// and subscribed to the request topic, the first subscription fails, the server refuses the
// connection, or ctx ends. On failure the client is stopped before the error is returned. The
// client lives as long as settings.LifecycleCtx (or ctx when that is unset).
util::Result<std::shared_ptr<ManagedClient>> CreateMQTTClient(const BootstrapperSettings& settings,
                                                              const util::Context& ctx,
                                                              const model::ConnectionInfo& info);

}  // namespace halvern::mqtt
