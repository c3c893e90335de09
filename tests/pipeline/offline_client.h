#pragma once

#include <memory>
#include <string>
#include <utility>

#include "crypto/securer.h"
#include "mqtt/broker_client.h"

namespace halvern::pipeline::testing {

// A registered-style client over `managed`, responding on "resp/<id>".
inline mqtt::BrokerClientPtr RespondingClient(const std::string& id,
                                              std::shared_ptr<mqtt::ManagedClient> managed) {
  auto b = std::make_shared<mqtt::BrokerClient>();
  b->client = std::move(managed);
  b->id = id;
  b->connectionInfo.clientID = id;
  b->connectionInfo.respondTopic = "resp/" + id;
  b->connectionInfo.maxCredentialSizeKB = 20;
  b->messageSecurer = *crypto::NewSecurer();
  b->credentialSecurer = *crypto::NewSecurer();
  return b;
}

// One that has never connected (its wrapper has no MQTT instance).
inline mqtt::BrokerClientPtr OfflineClient(const std::string& id) {
  return RespondingClient(id, std::make_shared<mqtt::ManagedClient>());
}

}  // namespace halvern::pipeline::testing
