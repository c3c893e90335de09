#pragma once

#include <memory>

#include "crypto/securer.h"
#include "model/connection_info.h"
#include "mqtt/bootstrapper_settings.h"
#include "mqtt/managed_client.h"

namespace halvern::mqtt {

// One bootstrapped MQTT client with what its bootstrap gave it: the normalised connection
// information and the two keys. Immutable once made; shared by the connection manager, the
// publisher's registry and the request pipeline.
struct BrokerClient {
  std::shared_ptr<ManagedClient> Client;  // may be absent
  model::ConnectionInfo ConnectionInfo;
  crypto::SecurerPtr MessageSecurer;     // the key sent as shared_key
  crypto::SecurerPtr CredentialSecurer;  // the key of payload_plaintext_key
  clientID ID;                           // ConnectionInfo.ClientID

  bool IsLive() const { return Client && Client->IsConnected(); }
};

using BrokerClientPtr = std::shared_ptr<const BrokerClient>;

}  // namespace halvern::mqtt
