#pragma once

#include "model/connection_info.h"
#include "mqtt5/client.h"
#include "util/error.h"

namespace halvern::mqtt {

// Subscribes to the request topic with QoS 1, within MqttSubscribeTimeoutSeconds (and the packet
// time limit). A SUBACK refusing the subscription (a first reason code above 1) is an error.
util::Status SubscribeRequestTopic(mqtt5::Client& client, const model::ConnectionInfo& info);

}  // namespace halvern::mqtt
