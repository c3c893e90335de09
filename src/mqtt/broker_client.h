#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "crypto/securer.h"
#include "model/connection_info.h"
#include "mqtt/bootstrapper_settings.h"
#include "mqtt/managed_client.h"

namespace halvern::mqtt {

// The broker's own name for one bootstrapped client, unique within the process. Whatever tracks a
// client keys it by this, never by the client ID: the service may hand out an ID it gave before.
// Counted from 1; 0 names no client.
using ClientSerial = std::uint64_t;

inline ClientSerial NextClientSerial() {
  static std::atomic<ClientSerial> last{0};
  return ++last;
}

// One bootstrapped MQTT client with what its bootstrap gave it: the normalised connection
// information and the two keys. Immutable once made; shared by the connection manager, the
// publisher's registry and the request pipeline.
struct BrokerClient {
  std::shared_ptr<ManagedClient> client;  // may be absent
  model::ConnectionInfo connectionInfo;
  crypto::SecurerPtr messageSecurer;     // the key sent as shared_key
  crypto::SecurerPtr credentialSecurer;  // the key of payload_plaintext_key
  ClientID id;                           // ConnectionInfo.ClientID
  ClientSerial serial = NextClientSerial();

  bool IsLive() const { return client && client->IsConnected(); }
};

using BrokerClientPtr = std::shared_ptr<const BrokerClient>;

}  // namespace halvern::mqtt
