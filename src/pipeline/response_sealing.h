#pragma once

#include "model/response.h"
#include "mqtt/broker_client.h"
#include "mqtt5/packets.h"
#include "util/error.h"

namespace halvern::pipeline {

// The outgoing copy of a response for a client: its ClientID, the credential sealed with the
// client's credential key, or the SUCCESS_WITH_ERROR replacement when that fails or is too large.
model::Response PrepareResponse(const mqtt::BrokerClient& client, const model::Response& response);
// The QoS 1 PUBLISH of the sealed response on the client's response topic.
util::Result<mqtt5::Publish> CreatePublishPacket(const mqtt::BrokerClient& client,
                                                 const model::Response& prepared);

}  // namespace halvern::pipeline
