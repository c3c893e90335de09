#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/local_cloud.h"
#include "model/response.h"
#include "support/bootstrap_endpoint.h"
#include "support/peers.h"
#include "support/service_side.h"
#include "support/test_ca.h"
#include "util/error.h"

namespace halvern::testing {

struct CloudOptions {
  std::string tenant = "acme";
  std::string token;        // what both authentication headers must carry; empty: a random one
  bool persistence = true;  // mosquitto keeps sessions and queued messages across RestartBroker()
  std::string mosquittoExtraConfig;
};

// A response as the service reads it off a response topic.
struct ServiceResponse {
  std::string clientID{};      // the issued client whose response topic carried it
  model::Response response{};  // as decoded; its Credential is the sealed text as received
  std::string credential{};    // the credential opened with the client's credential key; "" when none
  ServiceMessage message{};    // the PUBLISH as received: QoS, retain flag, properties
};

// A local stand-in of the cloud service for one test: the kit's local cloud (a throw-away CA,
// mosquitto over TLS, the HTTPS bootstrap endpoint at https://<tenant>.localhost:<port>/...) and
// the service's own MQTT client, which seals requests and opens responses with the keys of each
// bootstrap. The broker under test trusts CAFile() for both HTTPS and MQTT.
class CloudStandIn {
 public:
  static constexpr const char* kServiceDomain = devkit::LocalCloud::kServiceDomain;
  static constexpr auto kDefaultWait = std::chrono::seconds(20);

  explicit CloudStandIn(const std::filesystem::path& dir, CloudOptions options = {});
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  const TestCA& CA() const { return cloud_->CA(); }
  std::filesystem::path CAFile() const { return cloud_->CA().CertPath(); }
  const std::string& Tenant() const { return cloud_->Tenant(); }
  const std::string& Token() const { return cloud_->Token(); }
  int BootstrapPort() const { return cloud_->Endpoint().Port(); }
  std::string BootstrapURL() const { return cloud_->Endpoint().URL(); }

  BootstrapEndpoint& Endpoint() { return cloud_->Endpoint(); }
  Mosquitto& Broker() { return cloud_->Broker(); }
  ServiceSide& Service() { return *service_; }

  // The index-th connection handed out (0 first), waiting for it; throws when none comes.
  IssuedClient Client(int index, std::chrono::milliseconds timeout = kDefaultWait) const;

  // Seals requestJson with the client's message key and publishes the envelope on its request
  // topic (QoS 1), with a Message Expiry Interval when expirySeconds is given.
  util::Status SendRequest(const IssuedClient& client, const std::string& requestJson,
                           std::optional<std::uint32_t> expirySeconds = 60);
  util::Status SendRequest(int clientIndex, const std::string& requestJson,
                           std::optional<std::uint32_t> expirySeconds = 60);
  // Publishes payload as it is (a broken envelope, a foreign key's ciphertext ...), QoS 1.
  util::Status PublishRaw(const std::string& topic, const std::string& payload,
                          std::optional<std::uint32_t> expirySeconds = 60);
  // An encrypted_environment value: sealed with the client's credential key.
  std::string SealEnvironmentValue(const IssuedClient& client, const std::string& value) const;

  // Opens a message from a response topic: the envelope with the message key, the credential
  // with the credential key.
  util::Result<ServiceResponse> OpenResponse(const ServiceMessage& message) const;
  // The first response for messageID, waiting for it.
  util::Result<ServiceResponse> WaitResponse(const std::string& messageID,
                                             std::chrono::milliseconds timeout = kDefaultWait) const;
  // The first count responses for messageID, in arrival order, once that many have come.
  util::Result<std::vector<ServiceResponse>> WaitResponses(
      const std::string& messageID, std::size_t count,
      std::chrono::milliseconds timeout = kDefaultWait) const;
  // Every response received so far that opens, in arrival order.
  std::vector<ServiceResponse> Responses() const;

  // Restarts mosquitto and waits until the service's client is subscribed again.
  void RestartBroker();

  // The custom authorizer's check of every connection mosquitto logged for the client (at least one).
  util::Status CheckAuthorizer(const IssuedClient& client) const;

  // Every secret the exchange used so far: the token, each shared_key, payload key and MQTT
  // password, and the signing key's Base64 lines; for tests that search logs for leaks.
  std::vector<std::string> Secrets() const;

 private:
  std::unique_ptr<devkit::LocalCloud> cloud_;
  std::unique_ptr<ServiceSide> service_;
};

}  // namespace halvern::testing
