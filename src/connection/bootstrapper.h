#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "crypto/securer.h"
#include "httpclient/client.h"
#include "model/bootstrap_request.h"
#include "model/catalogue.h"
#include "model/connection_info.h"
#include "mqtt/bootstrapper_settings.h"
#include "mqtt/broker_client.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::connection {

// Attempts of the bootstrap POST; only time-outs are tried again, at once.
inline constexpr int kBootstrapAttempts = 3;
// The credential limit when the service sets none.
inline constexpr std::int64_t kDefaultMaxCredentialSizeKB = 20;
// The largest bootstrap answer taken: a sealed connection record is a few KB.
inline constexpr std::size_t kMaxBootstrapAnswerBytes = std::size_t{1} << 20;
// How much of a refused answer's body its error text (and so the log) shows.
inline constexpr std::size_t kRefusedAnswerExcerptBytes = 4096;
// Bounds of the rotation timing the service may ask for, in seconds.
inline constexpr std::int64_t kMinRotateOverlapSeconds = 30;
inline constexpr std::int64_t kMaxRotateOverlapSeconds = 300;
inline constexpr std::int64_t kMinDisconnectSeconds = 120;
inline constexpr std::int64_t kMaxDisconnectSeconds = 86400;

using BuildBootstrapRequestFunc =
    std::function<util::Result<model::BootstrapRequest>(const std::string& sharedKey)>;

struct BootstrapResult {
  mqtt::BrokerClientPtr client;
  model::ConnectionInfo connectionInfo;
  crypto::SecurerPtr messageSecurer;
  crypto::SecurerPtr credentialSecurer;
};

// Registers with the service over HTTPS and creates a connected, subscribed MQTT client from its
// answer. One per process; every call makes a new key, a new request and a new client, and calls
// may overlap. The MQTT settings it inherits are read by the client creation.
struct Bootstrapper : mqtt::BootstrapperSettings {
  explicit Bootstrapper(httpclient::Client client) : httpClient(std::move(client)) {}

  httpclient::Client httpClient;  // the bootstrap client (20 s per exchange)
  std::string baseURL;
  std::string authHeader;
  std::string brokerAuthHeader;
  BuildBootstrapRequestFunc buildBootstrapRequest;
  // Runs with the normalised record before its MQTT client exists.
  std::function<void(const model::ConnectionInfo&)> onBootstrap;

  // Ending ctx gives up the HTTPS exchange or the wait for the first MQTT connection, whichever
  // runs, so that a stop never waits for a slow or stalled service.
  util::Result<BootstrapResult> Bootstrap(const util::Context& ctx) const;
  util::Result<model::ConnectionInfo> HttpBootstrap(
      const crypto::Securer& messageSecurer, const util::Context& ctx = util::Context::Background()) const;
};

// "https://" + tenant + "." + the service domain + the port part + "/api/broker/bootstrap".
std::string BootstrapURL(const config::Config& config);

// Limits the rotation overlap to 30..300 s and makes the lifetime at least three overlaps and
// 120 s, at most a day, so that a rotation always has at least a minute of lead time.
void NormaliseTiming(model::ConnectionInfo& info);

// The bootstrap request builder over the providers, the configuration and the catalogue.
BuildBootstrapRequestFunc NewBootstrapRequestBuilder(
    std::function<std::string()> brokerName, std::function<std::vector<model::Resource>()> resources,
    const config::Config& config, std::shared_ptr<const model::ResourceActionRetriever> catalogue);

}  // namespace halvern::connection
