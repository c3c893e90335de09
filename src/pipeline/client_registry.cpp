/*
 * Keeps clients in a map by serial under a shared mutex: lookups may run side by side, while
 * changes have the map to themselves.
 */
#include "pipeline/client_registry.h"

#include <mutex>

namespace halvern::pipeline {

void ClientRegistry::Add(mqtt::BrokerClientPtr client) {
  std::unique_lock lock(mu_);
  // Read before the move below empties client.
  const mqtt::ClientSerial serial = client->serial;
  clients_[serial] = std::move(client);
}

void ClientRegistry::Remove(mqtt::ClientSerial serial) {
  std::unique_lock lock(mu_);
  clients_.erase(serial);
}

void ClientRegistry::Clear() {
  std::unique_lock lock(mu_);
  clients_ = {};
}

mqtt::BrokerClientPtr ClientRegistry::Get(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : it->second;
}

// Scans in serial order. The client may stop being live once this returns, so callers must cope
// with that.
mqtt::BrokerClientPtr ClientRegistry::FindLiveExcluding(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu_);
  for (const auto& [registered, client] : clients_) {
    if (registered != serial && client->IsLive()) return client;
  }
  return nullptr;
}

}  // namespace halvern::pipeline
