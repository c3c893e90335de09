/*
 * Subscribes to the request topic and folds two kinds of failure into one status: a call that
 * brought no SUBACK, and a SUBACK that refuses.
 */
#include "mqtt/subscribe.h"

#include <fmt/format.h>

namespace halvern::mqtt {

util::Status SubscribeRequestTopic(mqtt5::Client& client, const model::ConnectionInfo& info) {
  // Without a limit from the service the packet time limit alone bounds the wait.
  const auto ctx =
      info.mqttSubscribeTimeoutSeconds > 0
          ? util::Context::Background().WithTimeout(std::chrono::seconds(info.mqttSubscribeTimeoutSeconds))
          : util::Context::Background();
  mqtt5::Subscription subscription{.topicFilter = info.requestTopic,
                                   .maxQos = mqtt5::QoS::AtLeastOnce,
                                   .noLocal = false,
                                   .retainAsPublished = false,
                                   .retainHandling = 0};
  auto suback = client.Subscribe(ctx, {subscription});
  if (!suback) return util::Wrap(fmt::format("subscribe to {}", info.requestTopic), suback.error());
  // Codes 0 and 1 grant QoS 0 and QoS 1. Anything higher is either a refusal or a QoS above the
  // one asked for. One filter was sent, so the first code is the one that counts.
  if (!suback->reasonCodes.empty() && static_cast<int>(suback->reasonCodes.front()) > 1) {
    return util::Fail(fmt::format("subscribe to {} failed: reason code {}", info.requestTopic,
                                  static_cast<int>(suback->reasonCodes.front())));
  }
  return {};
}

}  // namespace halvern::mqtt
