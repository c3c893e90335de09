#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace halvern::mqtt {

// Answers the wait before connection round n (0 after a start or a lost connection).
using BackoffFunc = std::function<std::chrono::seconds(int round)>;

inline constexpr std::int64_t kMinBackoffCapSeconds = 1;
inline constexpr std::int64_t kMaxBackoffCapSeconds = 1800;
inline constexpr int kMaxBackoffDoublings = 12;

// 0 for round 0, then 1, 2, 4, ... seconds, at most 2048 and never above cap (clamped to 1..1800).
BackoffFunc mqttReconnectBackoff(std::int64_t capSeconds);

}  // namespace halvern::mqtt
