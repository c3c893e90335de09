#pragma once

#include <map>
#include <shared_mutex>

#include "mqtt/broker_client.h"

namespace halvern::pipeline {

// The bootstrapped clients a response may go out on, by serial. Each call holds the lock for one
// map operation or scan only.
class ClientRegistry {
 public:
  void Add(mqtt::BrokerClientPtr client);
  void Remove(mqtt::ClientSerial serial);
  void Clear();
  // The client registered under serial, live or not; null when there is none.
  mqtt::BrokerClientPtr Get(mqtt::ClientSerial serial) const;
  // A live client other than the one under serial; null when there is none.
  mqtt::BrokerClientPtr FindLiveExcluding(mqtt::ClientSerial serial) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<mqtt::ClientSerial, mqtt::BrokerClientPtr> clients_;
};

}  // namespace halvern::pipeline
