#pragma once

// A mosquitto (plain TCP on loopback) with broker clients whose responses a service-side
// subscriber collects and opens with their keys.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/response.h"
#include "mqtt/broker_client.h"
#include "mqtt5/client.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::pipeline::testing {

// A response as the service opens it: the envelope and the credential unsealed.
struct Received {
  std::string topic;
  model::Response response;
  std::string credential;  // opened with the credential key; empty when none
};

class MqttPeer {
 public:
  // acl: the contents of mosquitto's acl_file, when it should refuse some topics.
  // The credential size limit a client gets unless a test says otherwise.
  static constexpr std::int64_t kCredentialSizeKB = 20;

  explicit MqttPeer(std::optional<std::string> acl = std::nullopt);
  ~MqttPeer();

  // A connected broker client with fresh keys, responding on "resp/<id>".
  mqtt::BrokerClientPtr Connect(const std::string& id, std::int64_t maxCredentialSizeKB = kCredentialSizeKB);
  // The same through another port that leads to the broker (a fault relay). onUp runs at each
  // connection, as the application's connection callback does.
  mqtt::BrokerClientPtr ConnectVia(int port, const std::string& id, std::function<void()> onUp);

  // Waits for the next response on "resp/<any>"; opened with the keys of the client it names.
  std::optional<Received> Next(std::chrono::seconds timeout = std::chrono::seconds(20));
  // The envelope text of a request sealed for the client.
  static std::string Seal(const mqtt::BrokerClient& client, const std::string& requestJson);

  halvern::testing::Mosquitto& Broker() { return *broker_; }

 private:
  mqtt::BrokerClientPtr connect(int port, const std::string& id, std::int64_t maxCredentialSizeKB,
                                std::function<void()> onUp);

  halvern::testing::TempDir dir_;
  halvern::testing::TestCA ca_;
  std::unique_ptr<halvern::testing::Mosquitto> broker_;
  std::unique_ptr<mqtt5::Client> service_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> inbox_;  // topic, payload
  std::map<std::string, mqtt::BrokerClientPtr> clients_;
  int serial_ = 0;
};

// A checkout that succeeded with this credential, under this identifier.
model::Response SuccessResponse(const std::string& id, const std::string& credential);

}  // namespace halvern::pipeline::testing
