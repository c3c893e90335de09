/*
 * Registers the broker with the service and turns the sealed answer into an MQTT client. Bootstrap
 * makes a fresh message key, HttpBootstrap sends it inside the request and opens the answer with
 * it, and the record in that answer brings a second key, used for credentials. The timing is
 * normalised before the callback and the client creation, so both work from the same numbers. A
 * failing step ends the run with an error, mostly wrapped with the step's name.
 */
#include "connection/bootstrapper.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/version.h"
#include "logging/logger.h"
#include "model/broker_error.h"
#include "model/encrypted_payload.h"
#include "mqtt/create_client.h"

namespace halvern::connection {

// No colon is added before the port part, so it has to bring its own.
std::string BootstrapURL(const config::Config& config) {
  return "https://" + config.bootstrap.tenantSubdomain + "." + config::ServiceDomain() +
         config.GetBootstrapPort() + "/api/broker/bootstrap";
}

void NormaliseTiming(model::ConnectionInfo& info) {
  // The overlap is clamped first because the lifetime's lower bound is computed from it. An
  // overlap of 10 and a lifetime of 60 become 30 and max(60, 90, 120) = 120; 500 and 600 become
  // 300 and 900. The upper limit cannot undo the rule of three overlaps, which needs 900 s at
  // most.
  info.clientRotateOverlapSeconds =
      std::clamp(info.clientRotateOverlapSeconds, kMinRotateOverlapSeconds, kMaxRotateOverlapSeconds);
  info.mqttDisconnectSeconds = std::min(
      std::max({info.mqttDisconnectSeconds, 3 * info.clientRotateOverlapSeconds, kMinDisconnectSeconds}),
      kMaxDisconnectSeconds);
}

util::Result<BootstrapResult> Bootstrapper::Bootstrap(const util::Context& ctx) const {
  auto messageSecurer = crypto::NewSecurer();
  if (!messageSecurer) return util::Wrap("create message securer", messageSecurer.error());

  logging::Info("Retrieving MQTT connection information");
  auto info = HttpBootstrap(**messageSecurer, ctx);
  if (!info) return util::Wrap("bootstrap", info.error());
  logging::Info("MQTT connection information", {{"connectionInfo", info->LogValue()}});

  auto credentialSecurer = crypto::NewSecurerFromKey(info->payloadPlaintextKey);
  if (!credentialSecurer) return util::Wrap("create credential securer", credentialSecurer.error());

  NormaliseTiming(*info);
  // Has to come before the client creation, which waits for the first connection: a failure
  // reported during that wait is then judged against a deadline already set.
  if (onBootstrap) onBootstrap(*info);

  auto client = mqtt::CreateMQTTClient(*this, ctx, *info);
  if (!client) return util::Wrap("create MQTT client", client.error());

  // The broker client gets copies of the record and of both securer pointers, because the result
  // below moves the originals away. Building the result first would leave this one with moved-from
  // values.
  auto brokerClient = std::make_shared<mqtt::BrokerClient>(mqtt::BrokerClient{
      .client = std::move(*client),
      .connectionInfo = *info,
      .messageSecurer = *messageSecurer,
      .credentialSecurer = *credentialSecurer,
      .id = info->clientID,
  });
  return BootstrapResult{
      .client = brokerClient,
      .connectionInfo = std::move(*info),
      .messageSecurer = std::move(*messageSecurer),
      .credentialSecurer = std::move(*credentialSecurer),
  };
}

util::Result<model::ConnectionInfo> Bootstrapper::HttpBootstrap(const crypto::Securer& messageSecurer,
                                                                const util::Context& ctx) const {
  // Built and encoded once, outside the loop: each attempt sends the same body with the same key,
  // so messageSecurer can open the answer to whichever attempt succeeds.
  auto request = buildBootstrapRequest(messageSecurer.B64SecretKey());
  if (!request) return util::Fail(request.error());
  const std::string body = model::EncodeBootstrapRequest(*request);

  // The loop needs no end condition: only a time-out on attempt 1 or 2 goes round again, and a
  // third time-out is returned like other send errors.
  for (int attempt = 1;; ++attempt) {
    auto post = httpclient::NewRequest("POST", baseURL, body);
    if (!post) return util::Wrap("build HTTP request", post.error());
    post->headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Authorization", authHeader},
        {"X-Halvern-Broker-Auth", brokerAuthHeader},
    };
    // The token travels in two headers: a redirect must not take it anywhere.
    post->followRedirects = false;
    post->maxBodyBytes = kMaxBootstrapAnswerBytes;

    auto response = httpClient.Do(*post, ctx);
    if (!response) {
      if (response.error().Is(util::ErrorKind::Timeout) && attempt < kBootstrapAttempts) {
        logging::Warn("Bootstrap request timed out, retrying", {{"attempt", attempt}});
        continue;
      }
      return util::Wrap(fmt::format("send bootstrap request (attempt {})", attempt), response.error());
    }
    // Redirects end up here too, since they are not followed. A refusal is not retried.
    if (response->statusCode != 200) {
      return util::Fail(
          model::BrokerError(
              fmt::format("Error calling bootstrap endpoint. HTTP status code: {}, "
                          "Response: {}",
                          response->statusCode,
                          logging::Excerpt(response->body, kRefusedAnswerExcerptBytes, response->bodyBytes)),
              model::Status::Fail, model::ErrorReason::Bootstrap)
              .ToError());
    }
    // bodyBytes exceeds the kept body when the answer was cut at the limit. Checked before
    // decoding, so that the error names the size and not a malformed payload; checked after the
    // status, so that a long refusal still reports its code.
    if (response->bodyBytes > response->body.size()) {
      return util::Fail(
          fmt::format("read bootstrap response: answer of {} bytes is larger than the limit of {}",
                      response->bodyBytes, kMaxBootstrapAnswerBytes));
    }
    auto envelope = model::DecodeEncryptedPayload(response->body);
    if (!envelope) return util::Wrap("unmarshal bootstrap response", envelope.error());
    auto plaintext = messageSecurer.Decrypt(envelope->cipherText);
    if (!plaintext) return util::Wrap("decrypt bootstrap response", plaintext.error());
    auto info = model::DecodeConnectionInfo(*plaintext);
    if (!info) return util::Wrap("unmarshal connection info", info.error());
    // Zero stands for a limit the service did not set.
    if (info->maxCredentialSizeKB == 0) info->maxCredentialSizeKB = kDefaultMaxCredentialSizeKB;
    return info;
  }
}

BuildBootstrapRequestFunc NewBootstrapRequestBuilder(
    std::function<std::string()> brokerName, std::function<std::vector<model::Resource>()> resources,
    const config::Config& config, std::shared_ptr<const model::ResourceActionRetriever> catalogue) {
  // The configuration is held by reference and must outlive the returned function; the providers
  // and the catalogue are owned by it. Names, resources and settings are read at each call, so a
  // later bootstrap reports their values of that moment.
  return [brokerName = std::move(brokerName), resources = std::move(resources), &config,
          catalogue =
              std::move(catalogue)](const std::string& sharedKey) -> util::Result<model::BootstrapRequest> {
    model::BootstrapRequest request;
    request.brokerName = brokerName();
    request.version = config::BrokerVersion();
    request.configVersion = config.version;
    request.sharedKey = sharedKey;
    request.resources = resources();
    if (catalogue) request.permissions = catalogue->ToBootstrapPermissions();
    // A version 1 configuration leaves these fields at their defaults. The limits and the instance
    // ID do not depend on a catalogue, unlike the action lists.
    if (config.version > 1) {
      if (catalogue) {
        request.scans = catalogue->ToBootstrapScans();
        request.rotates = catalogue->ToBootstrapRotates();
        request.verifications = catalogue->ToBootstrapVerifications();
      }
      request.maxScans = config.maxConcurrentScans;
      request.maxRotates = config.maxConcurrentRotates;
      request.maxVerifications = config.maxConcurrentVerifications;
      request.runInstanceID = config.runInstanceID;
    }
    return request;
  };
}

}  // namespace halvern::connection
