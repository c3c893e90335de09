/*
 * Turns a cap in seconds into a function from round number to wait.
 */
#include "mqtt/reconnect_backoff.h"

#include <algorithm>

namespace halvern::mqtt {

mqtt5::Backoff MqttReconnectBackoff(std::int64_t capSeconds) {
  const std::int64_t cap = std::clamp(capSeconds, kMinBackoffCapSeconds, kMaxBackoffCapSeconds);
  return [cap](int round) -> std::chrono::milliseconds {
    if (round < 1) return std::chrono::seconds(0);
    // Round 5 gives 1 << 4 = 16 seconds; limiting round first keeps the shift in range.
    const std::int64_t wait = std::int64_t{1} << (std::min(round, kMaxBackoffDoublings) - 1);
    return std::chrono::seconds(std::min(wait, cap));
  };
}

}  // namespace halvern::mqtt
