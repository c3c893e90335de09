/*
 * Keeps one request count per client behind a single mutex, where having a map entry is what lets
 * a client's increments succeed.
 */
#include "pipeline/in_use_manager.h"

namespace halvern::pipeline {

void InUseManager::Add(mqtt::ClientSerial client) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched, so without this erase an old count would
  // survive.
  clients_.erase(client);
  clients_.try_emplace(client, 0);
}

void InUseManager::Remove(mqtt::ClientSerial client) {
  std::lock_guard lock(mu_);
  clients_.erase(client);
}

void InUseManager::RemoveAll() {
  std::lock_guard lock(mu_);
  clients_.clear();
}

bool InUseManager::IncrementInUseCount(mqtt::ClientSerial client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end() || shuttingDown_.load()) return false;
  it->second.fetch_add(1);
  return true;
}

void InUseManager::DecrementInUseCount(mqtt::ClientSerial client) {
  std::lock_guard lock(mu_);
  // Shutdown isn't checked here, so counts taken before it still fall; a removed client's late
  // decrement does nothing.
  if (auto it = clients_.find(client); it != clients_.end()) it->second.fetch_sub(1);
}

std::int32_t InUseManager::GetCount(mqtt::ClientSerial client) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.load();
}

}  // namespace halvern::pipeline
