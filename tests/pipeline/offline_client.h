#pragma once

#include <memory>
#include <string>

#include "crypto/securer.h"
#include "mqtt/broker_client.h"

namespace halvern::pipeline::testing {

// A registered-style client that has never connected (its wrapper has no MQTT instance),
// responding on "resp/<id>".
inline mqtt::BrokerClientPtr OfflineClient(const std::string& id) {
  auto b = std::make_shared<mqtt::BrokerClient>();
  b->client = std::make_shared<mqtt::ManagedClient>();
  b->id = id;
  b->connectionInfo.clientID = id;
  b->connectionInfo.respondTopic = "resp/" + id;
  b->connectionInfo.maxCredentialSizeKB = 20;
  b->messageSecurer = *crypto::NewSecurer();
  b->credentialSecurer = *crypto::NewSecurer();
  return b;
}

}  // namespace halvern::pipeline::testing
