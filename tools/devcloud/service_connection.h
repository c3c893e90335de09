#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt5/client.h"
#include "util/error.h"

namespace halvern::devcloud {

// The service's own MQTT client for one send: connected over TLS to the local cloud's mosquitto
// (trusting its CA) and subscribed to a topic filter before anything is published, so that no
// response can slip past.
class ServiceConnection {
 public:
  static util::Result<std::unique_ptr<ServiceConnection>> Open(int port, const std::string& caFile,
                                                               const std::string& topicFilter,
                                                               std::chrono::milliseconds timeout);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // QoS 1, waiting for the PUBACK; with expirySeconds a Message Expiry Interval.
  util::Status Publish(const std::string& topic, const std::string& payload,
                       std::optional<std::uint32_t> expirySeconds, std::chrono::milliseconds timeout);
  // The first message received (now or later) that match accepts; nothing after the timeout.
  std::optional<mqtt5::Publish> WaitFor(const std::function<bool(const mqtt5::Publish&)>& match,
                                        std::chrono::milliseconds timeout);

 private:
  ServiceConnection() = default;

  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::optional<std::string> connectError_;
  std::vector<mqtt5::Publish> received_;
  std::unique_ptr<mqtt5::Client> client_;
};

}  // namespace halvern::devcloud
