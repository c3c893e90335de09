#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "mqtt/broker_client.h"

namespace halvern::pipeline {

// Counts the requests in progress per client, so that a client is closed only once its requests
// have finished. A client without a counter is out of service: its messages are ignored. Clients
// are known by their serial, so a client ID the service hands out again starts a counter of its own.
class InUseManager {
 public:
  // Registers a counter at 0, replacing an existing one.
  void Add(mqtt::ClientSerial client);
  void Remove(mqtt::ClientSerial client);
  void RemoveAll();
  // False when the client is out of service or shutdown has begun.
  bool IncrementInUseCount(mqtt::ClientSerial client);
  void DecrementInUseCount(mqtt::ClientSerial client);
  // 0 for an unknown client.
  std::int32_t GetCount(mqtt::ClientSerial client) const;
  void SignalShutdown() { shuttingDown_.store(true); }
  bool IsShuttingDown() const { return shuttingDown_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<mqtt::ClientSerial, std::atomic<std::int32_t>> clients_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace halvern::pipeline
