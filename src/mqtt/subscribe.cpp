#include "mqtt/subscribe.h"

#include <fmt/format.h>

namespace halvern::mqtt {

util::Status subscribeRequestTopic(mqtt5::Client& client, const model::ConnectionInfo& info) {
  // Without a limit from the service the packet time limit alone bounds the wait.
  const auto ctx =
      info.MqttSubscribeTimeoutSeconds > 0
          ? util::Context::Background().WithTimeout(std::chrono::seconds(info.MqttSubscribeTimeoutSeconds))
          : util::Context::Background();
  mqtt5::Subscription subscription{.topic_filter = info.RequestTopic,
                                   .max_qos = mqtt5::QoS::AtLeastOnce,
                                   .no_local = false,
                                   .retain_as_published = false,
                                   .retain_handling = 0};
  auto suback = client.Subscribe(ctx, {subscription});
  if (!suback) return util::Wrap(fmt::format("subscribe to {}", info.RequestTopic), suback.error());
  if (!suback->reason_codes.empty() && static_cast<int>(suback->reason_codes.front()) > 1) {
    return util::Fail(fmt::format("subscribe to {} failed: reason code {}", info.RequestTopic,
                                  static_cast<int>(suback->reason_codes.front())));
  }
  return {};
}

}  // namespace halvern::mqtt
