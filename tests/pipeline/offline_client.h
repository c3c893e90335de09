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
  b->Client = std::make_shared<mqtt::ManagedClient>();
  b->ID = id;
  b->ConnectionInfo.ClientID = id;
  b->ConnectionInfo.RespondTopic = "resp/" + id;
  b->ConnectionInfo.MaxCredentialSizeKB = 20;
  b->MessageSecurer = *crypto::NewSecurer();
  b->CredentialSecurer = *crypto::NewSecurer();
  return b;
}

}  // namespace halvern::pipeline::testing
