#pragma once

#include <optional>
#include <string>

#include "model/response.h"
#include "mqtt/broker_client.h"
#include "mqtt5/packets.h"
#include "pipeline/client_registry.h"
#include "pipeline/client_wait.h"
#include "pipeline/response_sealing.h"
#include "util/clock.h"

namespace halvern::pipeline {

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

  // The client the response goes out on: the preferred one while it is live, else another live one.
  mqtt::BrokerClientPtr chooseClient(mqtt::ClientSerial preferredSerial,
                                     const mqtt::ClientID& preferredID) const;
  Outcome doPublish(const mqtt::BrokerClient& client, const mqtt5::Publish& packet,
                    const std::string& messageID, Deadline deadline) const;

  util::Clock& clock_;
  ClientRegistry clients_;
  ClientWait wait_;
};

}  // namespace halvern::pipeline
