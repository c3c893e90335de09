#pragma once

#include <cstdint>

#include "mqtt5/options.h"

namespace halvern::mqtt {

inline constexpr std::int64_t kMinBackoffCapSeconds = 1;
inline constexpr std::int64_t kMaxBackoffCapSeconds = 1800;
inline constexpr int kMaxBackoffDoublings = 12;

// The MQTT client's backoff: 0 for round 0, then 1, 2, 4, ... seconds, at most 2048 and never
// above cap (clamped to 1..1800).
mqtt5::Backoff MqttReconnectBackoff(std::int64_t capSeconds);

}  // namespace halvern::mqtt
