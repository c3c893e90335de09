#include "connection/bootstrapper.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/version.h"
#include "logging/logger.h"
#include "model/broker_error.h"
#include "model/encrypted_payload.h"
#include "mqtt/create_client.h"

namespace halvern::connection {

std::string BootstrapURL(const config::Config& config) {
  return "https://" + config.Bootstrap.TenantSubdomain + "." + config::ServiceDomain() +
         config.GetBootstrapPort() + "/api/broker/bootstrap";
}

void NormaliseTiming(model::ConnectionInfo& info) {
  info.ClientRotateOverlapSeconds =
      std::clamp(info.ClientRotateOverlapSeconds, kMinRotateOverlapSeconds, kMaxRotateOverlapSeconds);
  info.MqttDisconnectSeconds = std::min(
      std::max({info.MqttDisconnectSeconds, 3 * info.ClientRotateOverlapSeconds, kMinDisconnectSeconds}),
      kMaxDisconnectSeconds);
}

util::Result<BootstrapResult> Bootstrapper::Bootstrap(const util::Context& ctx) const {
  auto messageSecurer = crypto::NewSecurer();
  if (!messageSecurer) return util::Wrap("create message securer", messageSecurer.error());

  logging::Info("Retrieving MQTT connection information");
  auto info = httpBootstrap(**messageSecurer, ctx);
  if (!info) return util::Wrap("bootstrap", info.error());
  logging::Info("MQTT connection information", {{"connectionInfo", info->LogValue()}});

  auto credentialSecurer = crypto::NewSecurerFromKey(info->PayloadPlaintextKey);
  if (!credentialSecurer) return util::Wrap("create credential securer", credentialSecurer.error());

  NormaliseTiming(*info);
  if (OnBootstrap) OnBootstrap(*info);

  auto client = mqtt::createMQTTClient(*this, ctx, *info);
  if (!client) return util::Wrap("create MQTT client", client.error());

  auto brokerClient = std::make_shared<mqtt::BrokerClient>(mqtt::BrokerClient{
      .Client = std::move(*client),
      .ConnectionInfo = *info,
      .MessageSecurer = *messageSecurer,
      .CredentialSecurer = *credentialSecurer,
      .ID = info->ClientID,
  });
  return BootstrapResult{
      .Client = brokerClient,
      .ConnectionInfo = std::move(*info),
      .MessageSecurer = std::move(*messageSecurer),
      .CredentialSecurer = std::move(*credentialSecurer),
  };
}

util::Result<model::ConnectionInfo> Bootstrapper::httpBootstrap(const crypto::Securer& messageSecurer,
                                                                const util::Context& ctx) const {
  auto request = BuildBootstrapRequest(messageSecurer.B64SecretKey());
  if (!request) return util::Fail(request.error());
  const std::string body = model::EncodeBootstrapRequest(*request);

  for (int attempt = 1;; ++attempt) {
    auto post = httpclient::NewRequest("POST", BaseURL, body);
    if (!post) return util::Wrap("build HTTP request", post.error());
    post->Headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Authorization", AuthHeader},
        {"X-Halvern-Broker-Auth", BrokerAuthHeader},
    };
    // The token travels in two headers: a redirect must not take it anywhere.
    post->FollowRedirects = false;
    post->MaxBodyBytes = kMaxBootstrapAnswerBytes;

    auto response = HTTPClient.Do(*post, ctx);
    if (!response) {
      if (response.error().Is(util::ErrorKind::Timeout) && attempt < kBootstrapAttempts) {
        logging::Warn("Bootstrap request timed out, retrying", {{"attempt", attempt}});
        continue;
      }
      return util::Wrap(fmt::format("send bootstrap request (attempt {})", attempt), response.error());
    }
    if (response->StatusCode != 200) {
      return util::Fail(
          model::BrokerError(
              fmt::format("Error calling bootstrap endpoint. HTTP status code: {}, "
                          "Response: {}",
                          response->StatusCode,
                          logging::Excerpt(response->Body, kRefusedAnswerExcerptBytes, response->BodyBytes)),
              model::Status::Fail, model::ErrorReason::Bootstrap)
              .ToError());
    }
    if (response->BodyBytes > response->Body.size()) {
      return util::Fail(
          fmt::format("read bootstrap response: answer of {} bytes is larger than the limit of {}",
                      response->BodyBytes, kMaxBootstrapAnswerBytes));
    }
    auto envelope = model::DecodeEncryptedPayload(response->Body);
    if (!envelope) return util::Wrap("unmarshal bootstrap response", envelope.error());
    auto plaintext = messageSecurer.Decrypt(envelope->CipherText);
    if (!plaintext) return util::Wrap("decrypt bootstrap response", plaintext.error());
    auto info = model::DecodeConnectionInfo(*plaintext);
    if (!info) return util::Wrap("unmarshal connection info", info.error());
    if (info->MaxCredentialSizeKB == 0) info->MaxCredentialSizeKB = kDefaultMaxCredentialSizeKB;
    return info;
  }
}

BuildBootstrapRequestFunc NewBootstrapRequestBuilder(
    std::function<std::string()> brokerName, std::function<std::vector<model::Resource>()> resources,
    const config::Config& config, std::shared_ptr<const model::ResourceActionRetriever> catalogue) {
  return [brokerName = std::move(brokerName), resources = std::move(resources), &config,
          catalogue =
              std::move(catalogue)](const std::string& sharedKey) -> util::Result<model::BootstrapRequest> {
    model::BootstrapRequest request;
    request.BrokerName = brokerName();
    request.Version = config::BrokerVersion();
    request.ConfigVersion = config.Version;
    request.SharedKey = sharedKey;
    request.Resources = resources();
    if (catalogue) request.Permissions = catalogue->ToBootstrapPermissions();
    if (config.Version > 1) {
      if (catalogue) {
        request.Scans = catalogue->ToBootstrapScans();
        request.Rotates = catalogue->ToBootstrapRotates();
        request.Verifications = catalogue->ToBootstrapVerifications();
      }
      request.MaxScans = config.MaxConcurrentScans;
      request.MaxRotates = config.MaxConcurrentRotates;
      request.MaxVerifications = config.MaxConcurrentVerifications;
      request.RunInstanceID = config.RunInstanceID;
    }
    return request;
  };
}

}  // namespace halvern::connection
