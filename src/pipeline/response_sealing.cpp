/*
 * Turns a response into an encrypted packet for one client in two steps that run in order.
 * PrepareResponse works on a copy and seals its credential, or swaps in an error response when it
 * can't. CreatePublishPacket then encrypts the whole encoded response, so a credential that goes
 * out has been encrypted twice, once by each of the client's securers.
 */
#include "pipeline/response_sealing.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/securer.h"
#include "logging/logger.h"
#include "model/encrypted_payload.h"

namespace halvern::pipeline {

model::Response PrepareResponse(const mqtt::BrokerClient& client, const model::Response& response) {
  model::Response prepared = response;
  prepared.clientID = client.connectionInfo.clientID;
  if (prepared.credential.empty()) return prepared;

  const std::int64_t limit = client.connectionInfo.maxCredentialSizeKB * 1024;
  // Judged before sealing, from the script's whole output: a credential too large to go out is
  // never sealed (nor held in full: the capture stops early, see CredentialBytes).
  const std::uint64_t sealedSize =
      crypto::SealedSize(std::max<std::uint64_t>(prepared.credentialBytes, prepared.credential.size()));
  std::string detail;
  // A negative limit counts as zero, since casting it to unsigned as it is would give a huge
  // number and let every size through. With a setting of 4 the limit is 4096: a sealed size of
  // 4096 passes, 4097 does not.
  if (sealedSize > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) {
    detail = fmt::format(
        "Command executed successfully, but resulting credential (size: {} bytes) exceeds the max allowable "
        "credential size: {} bytes",
        sealedSize, limit);
  } else if (auto sealed = client.credentialSecurer->Encrypt(prepared.credential); sealed) {
    prepared.credential = std::move(*sealed);
    return prepared;
  } else {
    logging::Error("Failed to encrypt credential", {{"error", sealed.error()}});
    detail = fmt::format(
        "Command executed successfully, but failed to encrypt resulting credential. Max size: {} bytes",
        limit);
  }
  // Built from an empty response instead of by editing the copy, so that the plain credential
  // still in prepared can't go out with the error.
  model::Response replacement;
  replacement.messageID = prepared.messageID;
  replacement.clientID = prepared.clientID;
  replacement.action = prepared.action;
  replacement.status = model::Status::SuccessWithError;
  replacement.errorReason = model::ErrorReason::Credential;
  replacement.errorDetail = std::move(detail);
  return replacement;
}

util::Result<mqtt5::Publish> CreatePublishPacket(const mqtt::BrokerClient& client,
                                                 const model::Response& prepared) {
  auto sealed = client.messageSecurer->Encrypt(model::EncodeResponse(prepared));
  if (!sealed) return util::Wrap("encrypt response", sealed.error());
  mqtt5::Publish publish;
  publish.topic = client.connectionInfo.respondTopic;
  publish.qos = mqtt5::QoS::AtLeastOnce;
  publish.retain = false;
  publish.payload = model::EncodeEncryptedPayload({.cipherText = std::move(*sealed)});
  return publish;
}

}  // namespace halvern::pipeline
