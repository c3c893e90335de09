#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mqtt5/client.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt {

// How long Disconnect waits for the MQTT client to finish.
inline constexpr std::chrono::seconds kDisconnectWait{10};
// Attempts of Unsubscribe, without pause between them.
inline constexpr int kUnsubscribeAttempts = 5;

// The state the connection callbacks share with the ManagedClient; it outlives neither.
struct ConnectionState {
  std::atomic<bool> connected{false};
};

// One MQTT connection with automatic reconnection, plus whether its request topic is subscribed.
// Shared by the connection manager, the publisher and the request pipeline. Every operation
// tolerates a client whose MQTT instance was never made.
class ManagedClient {
 public:
  ManagedClient() : state_(std::make_shared<ConnectionState>()) {}
  ~ManagedClient();
  ManagedClient(const ManagedClient&) = delete;
  ManagedClient& operator=(const ManagedClient&) = delete;

  // Forwards to the MQTT client under ctx.
  util::Result<mqtt5::PublishResult> Publish(const util::Context& ctx, mqtt5::Publish publish);
  // Up to five attempts, each limited to timeoutSeconds (0 or less: only the packet time limit);
  // the outcome is not reported.
  void Unsubscribe(const std::string& topic, std::int64_t timeoutSeconds);
  // Stops the client (DISCONNECT when connected, no more reconnecting) and waits up to 10 s for it
  // to finish. ctx is not consulted: the wait has its own limit.
  util::Status Disconnect(const util::Context& ctx);
  // Ends once the MQTT client has finished; already ended without an instance.
  util::Context Done() const;
  // Adds a handler for incoming PUBLISH packets, with an offer that may take a message at once
  // (see mqtt5::PublishOffer; may be null); the result removes it.
  std::function<void()> AddOnPublishReceived(mqtt5::PublishHandler handler,
                                             mqtt5::PublishOffer offer = nullptr);
  // True while the connection is up and the request topic subscribed. A stopped client reports no
  // loss of its connection, so its end is checked too.
  bool IsConnected() const;

  const std::shared_ptr<ConnectionState>& State() const { return state_; }
  // Takes the running MQTT client; set once, by the creator.
  void SetMqttClient(std::unique_ptr<mqtt5::Client> client) { mqttClient_ = std::move(client); }

 private:
  std::unique_ptr<mqtt5::Client> mqttClient_;
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace halvern::mqtt
