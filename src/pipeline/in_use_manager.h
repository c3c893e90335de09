#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "mqtt/bootstrapper_settings.h"

namespace halvern::pipeline {

// Counts the requests in progress per client, so that a client is closed only once its requests
// have finished. A client without a counter is out of service: its messages are ignored.
class InUseManager {
 public:
  // Registers a counter at 0, replacing an existing one.
  void Add(const mqtt::clientID& client);
  void Remove(const mqtt::clientID& client);
  void RemoveAll();
  // False when the client is out of service or shutdown has begun.
  bool IncrementInUseCount(const mqtt::clientID& client);
  void DecrementInUseCount(const mqtt::clientID& client);
  // 0 for an unknown client.
  std::int32_t GetCount(const mqtt::clientID& client) const;
  void SignalShutdown() { shuttingDown.store(true); }
  bool IsShuttingDown() const { return shuttingDown.load(); }

 private:
  mutable std::mutex mu;
  std::map<mqtt::clientID, std::atomic<std::int32_t>> clients;
  std::atomic<bool> shuttingDown{false};
};

}  // namespace halvern::pipeline
