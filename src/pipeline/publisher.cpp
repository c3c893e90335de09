#include "pipeline/publisher.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/securer.h"
#include "logging/logger.h"
#include "model/encrypted_payload.h"

namespace halvern::pipeline {

Publisher::Publisher(util::Clock& clock) : clock_(clock), wake_(util::Context::Background().WithCancel()) {}

void Publisher::AddContext(mqtt::BrokerClientPtr client) {
  {
    std::unique_lock lock(mu);
    const mqtt::ClientSerial serial = client->Serial;
    clients[serial] = std::move(client);
  }
  NotifyClientConnected();
}

void Publisher::RemoveContext(mqtt::ClientSerial serial) {
  std::unique_lock lock(mu);
  clients.erase(serial);
}

void Publisher::ClearAll() {
  std::unique_lock lock(mu);
  clients = {};
}

mqtt::BrokerClientPtr Publisher::GetClient(mqtt::ClientSerial serial) const {
  return getRegisteredClient(serial);
}

mqtt::BrokerClientPtr Publisher::getRegisteredClient(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu);
  auto it = clients.find(serial);
  return it == clients.end() ? nullptr : it->second;
}

mqtt::BrokerClientPtr Publisher::findActiveClientExcluding(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu);
  for (const auto& [registered, client] : clients) {
    if (registered != serial && client->IsLive()) return client;
  }
  return nullptr;
}

void Publisher::NotifyClientConnected() {
  std::lock_guard lock(wakeMu_);
  wake_.Cancel();
  if (!closed_) wake_ = util::Context::Background().WithCancel();
}

void Publisher::Close() {
  std::lock_guard lock(wakeMu_);
  closed_ = true;
  wake_.Cancel();
}

bool Publisher::isClosed() const {
  std::lock_guard lock(wakeMu_);
  return closed_;
}

util::Context Publisher::wakeContext() const {
  std::lock_guard lock(wakeMu_);
  return wake_;
}

// Waits for a live client while the request lives, also when the client that received the request
// is still registered but disconnected: a short outage must not lose a checked-out credential.
// Only once the time is used up is the one attempt on the disconnected original made.
void Publisher::Publish(const mqtt::BrokerClientPtr& preferred, model::Response& response,
                        std::int64_t remainingSeconds) {
  const mqtt::clientID preferredID = preferred ? preferred->ID : mqtt::clientID{};
  // 0 is no client's serial.
  const mqtt::ClientSerial preferredSerial = preferred ? preferred->Serial : 0;
  const auto deadline = clock_.Now() + std::chrono::seconds(remainingSeconds);
  for (;;) {
    // Taken before the checks, so that a connection made while they run still wakes the sleep.
    const util::Context wake = wakeContext();
    const auto remaining = [&] {
      return std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(deadline - clock_.Now()).count());
    };

    mqtt::BrokerClientPtr chosen = getRegisteredClient(preferredSerial);
    if (!chosen || !chosen->IsLive()) {
      if (auto active = findActiveClientExcluding(preferredSerial)) {
        logging::Info("Original client disconnected. Publishing response on active client.",
                      {{"originalID", preferredID}, {"activeID", active->ID}});
        chosen = std::move(active);
      } else {
        chosen = nullptr;
      }
    }
    if (chosen) {
      if (doPublish(*chosen, response, remaining()) == Outcome::Done) return;
      continue;  // the connection went down under the publish: look again while time is left
    }

    if (clock_.Now() >= deadline || isClosed()) {
      if (auto original = getRegisteredClient(preferredSerial)) {
        logging::Warn("No active MQTT client available. Attempting publish on original client.",
                      {{"preferredID", preferredID}});
        doPublish(*original, response, 0);
      } else {
        logging::Error("No active MQTT client available. Unable to publish response",
                       {{"messageID", response.MessageID}, {"preferredID", preferredID}});
      }
      return;
    }
    logging::Warn("No active MQTT client; waiting for reconnection before publishing",
                  {{"messageID", response.MessageID}, {"preferredID", preferredID}});
    clock_.SleepFor(wake, kPublishRetryInterval);
  }
}

Publisher::Outcome Publisher::doPublish(const mqtt::BrokerClient& client, model::Response& response,
                                        std::int64_t remainingSeconds) const {
  response.ClientID = client.ConnectionInfo.ClientID;
  auto packet = createPublishPacket(client, prepareResponse(client, response));
  if (!packet) {
    logging::Error("Error creating publish packet", {{"error", packet.error()}});
    return Outcome::Done;
  }
  if (!client.Client) {
    logging::Warn("No MQTT client available for publish, skipping");
    return Outcome::Done;
  }
  const auto ctx = util::Context::Background().WithTimeout(std::chrono::seconds(remainingSeconds));
  auto result = client.Client->Publish(ctx, std::move(*packet));
  if (!result) {
    // A message in flight when the connection dropped, on a session the server did not keep, may
    // never have arrived: it goes out again as a new message while the request lives.
    if (result.error().Is(util::ErrorKind::ConnectionLost) && remainingSeconds > 0 && !ctx.Done()) {
      logging::Warn("Response not acknowledged before the connection was lost; publishing again",
                    {{"messageID", response.MessageID}, {"error", result.error()}});
      return Outcome::ConnectionLost;
    }
    logging::Warn("Unable to publish broker response", {{"error", result.error()}});
  } else if (result->reason != mqtt5::ReasonCode::Success &&
             result->reason != mqtt5::ReasonCode::NoMatchingSubscribers) {
    logging::Warn("Unable to publish broker response",
                  {{"reasonCode", static_cast<std::uint8_t>(result->reason)}});
  }
  return Outcome::Done;
}

model::Response prepareResponse(const mqtt::BrokerClient& client, const model::Response& response) {
  model::Response prepared = response;
  prepared.ClientID = client.ConnectionInfo.ClientID;
  if (prepared.Credential.empty()) return prepared;

  const std::int64_t limit = client.ConnectionInfo.MaxCredentialSizeKB * 1024;
  // Judged before sealing, from the script's whole output: a credential too large to go out is
  // never sealed (nor held in full: the capture stops early, see CredentialBytes).
  const std::uint64_t sealedSize =
      crypto::SealedSize(std::max<std::uint64_t>(prepared.CredentialBytes, prepared.Credential.size()));
  std::string detail;
  if (sealedSize > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) {
    detail = fmt::format(
        "Command executed successfully, but resulting credential (size: {} bytes) exceeds the max allowable "
        "credential size: {} bytes",
        sealedSize, limit);
  } else if (auto sealed = client.CredentialSecurer->Encrypt(prepared.Credential); sealed) {
    prepared.Credential = std::move(*sealed);
    return prepared;
  } else {
    logging::Error("Failed to encrypt credential", {{"error", sealed.error()}});
    detail = fmt::format(
        "Command executed successfully, but failed to encrypt resulting credential. Max size: {} bytes",
        limit);
  }
  model::Response replacement;
  replacement.MessageID = prepared.MessageID;
  replacement.ClientID = prepared.ClientID;
  replacement.Action = prepared.Action;
  replacement.Status = model::Status::SuccessWithError;
  replacement.ErrorReason = model::ErrorReason::Credential;
  replacement.ErrorDetail = std::move(detail);
  return replacement;
}

util::Result<mqtt5::Publish> createPublishPacket(const mqtt::BrokerClient& client,
                                                 const model::Response& prepared) {
  auto sealed = client.MessageSecurer->Encrypt(model::EncodeResponse(prepared));
  if (!sealed) return util::Wrap("encrypt response", sealed.error());
  mqtt5::Publish publish;
  publish.topic = client.ConnectionInfo.RespondTopic;
  publish.qos = mqtt5::QoS::AtLeastOnce;
  publish.retain = false;
  publish.payload = model::EncodeEncryptedPayload({.CipherText = std::move(*sealed)});
  return publish;
}

}  // namespace halvern::pipeline
