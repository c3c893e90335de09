#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "model/response.h"
#include "mqtt/broker_client.h"
#include "mqtt5/packets.h"
#include "util/clock.h"
#include "util/context.h"

namespace halvern::pipeline {

// How often a response that has no live client to go out on looks again.
inline constexpr std::chrono::seconds kPublishRetryInterval{5};

// A point on the steady clock (util::Clock::SteadyNow) by which a request's answer must be out.
using Deadline = util::Clock::SteadyTime;

// A response as it went out: the client whose keys sealed it and the sealed packet. Only
// ciphertext, so it may be kept to answer a repeat of the request without running it again.
struct SentResponse {
  mqtt::ClientSerial client = 0;
  mqtt::ClientID clientID;  // for the log
  mqtt5::Publish packet;
};

// The registry of bootstrapped clients and the publishing of every broker response: seals the
// credential and the response with the keys of the client it goes out on, prefers the client that
// received the request, falls back to any other live client, and waits for a reconnection while
// the request lives.
class Publisher {
 public:
  explicit Publisher(util::Clock& clock = util::SystemClock());

  // Registers the client under its serial and wakes waiting publishes.
  void AddContext(mqtt::BrokerClientPtr client);
  void RemoveContext(mqtt::ClientSerial serial);
  void ClearAll();
  mqtt::BrokerClientPtr GetClient(mqtt::ClientSerial serial) const;

  // Publishes the response and waits for its acknowledgement until the deadline, on the preferred
  // client while it is live, else on another live client, else after waiting for one; a publish
  // cut off by a lost connection or a closed client is made again. A live client always gets at
  // least its packet time limit, however close the deadline. Sets response.ClientID to the client
  // it went out on. Every outcome is logged; the result is what the server acknowledged.
  std::optional<SentResponse> Publish(const mqtt::BrokerClientPtr& preferred, model::Response& response,
                                      Deadline deadline);
  // Publishes a response sent before again, unchanged, on the client that sealed it (no other
  // client holds its keys), waiting for that client to be live until the deadline.
  bool PublishAgain(const SentResponse& sent, const std::string& messageID, Deadline deadline);

  // Wakes publishes waiting for a live client; called when a client's connection comes up.
  void NotifyClientConnected();
  // Ends every wait for a live client at once and lets no new one begin: for shutdown.
  void Close();

 private:
  enum class Outcome { Acknowledged, Failed, ConnectionLost };

  mqtt::BrokerClientPtr getRegisteredClient(mqtt::ClientSerial serial) const;
  mqtt::BrokerClientPtr findActiveClientExcluding(mqtt::ClientSerial serial) const;
  Outcome doPublish(const mqtt::BrokerClient& client, const mqtt5::Publish& packet,
                    const std::string& messageID, Deadline deadline) const;
  // Sleeps until the next look for a live client; false when the deadline or Close came first.
  bool waitForClient(const util::Context& wake, const std::string& messageID,
                     const mqtt::ClientID& preferredID, Deadline deadline);
  // The context a wait sleeps under: ended by the next registration, connection or Close.
  util::Context wakeContext() const;
  bool isClosed() const;

  util::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<mqtt::ClientSerial, mqtt::BrokerClientPtr> clients_;

  mutable std::mutex wakeMu_;
  util::Context wake_;
  bool closed_ = false;
};

// The outgoing copy of a response for a client: its ClientID, the credential sealed with the
// client's credential key, or the SUCCESS_WITH_ERROR replacement when that fails or is too large.
model::Response PrepareResponse(const mqtt::BrokerClient& client, const model::Response& response);
// The QoS 1 PUBLISH of the sealed response on the client's response topic.
util::Result<mqtt5::Publish> CreatePublishPacket(const mqtt::BrokerClient& client,
                                                 const model::Response& prepared);

}  // namespace halvern::pipeline
