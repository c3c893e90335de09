#include "pipeline/in_use_manager.h"

namespace halvern::pipeline {

void InUseManager::Add(mqtt::ClientSerial client) {
  std::lock_guard lock(mu);
  clients.erase(client);
  clients.try_emplace(client, 0);
}

void InUseManager::Remove(mqtt::ClientSerial client) {
  std::lock_guard lock(mu);
  clients.erase(client);
}

void InUseManager::RemoveAll() {
  std::lock_guard lock(mu);
  clients.clear();
}

bool InUseManager::IncrementInUseCount(mqtt::ClientSerial client) {
  std::lock_guard lock(mu);
  auto it = clients.find(client);
  if (it == clients.end() || shuttingDown.load()) return false;
  it->second.fetch_add(1);
  return true;
}

void InUseManager::DecrementInUseCount(mqtt::ClientSerial client) {
  std::lock_guard lock(mu);
  if (auto it = clients.find(client); it != clients.end()) it->second.fetch_sub(1);
}

std::int32_t InUseManager::GetCount(mqtt::ClientSerial client) const {
  std::lock_guard lock(mu);
  auto it = clients.find(client);
  return it == clients.end() ? 0 : it->second.load();
}

}  // namespace halvern::pipeline
