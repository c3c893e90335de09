#include "pipeline/publisher.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/securer.h"
#include "logging/logger.h"
#include "model/encrypted_payload.h"
#include "mqtt/create_client.h"

namespace halvern::pipeline {

Publisher::Publisher(util::Clock& clock) : clock_(clock), wake_(util::Context::Background().WithCancel()) {}

void Publisher::AddContext(mqtt::BrokerClientPtr client) {
  {
    std::unique_lock lock(mu_);
    const mqtt::ClientSerial serial = client->serial;
    clients_[serial] = std::move(client);
  }
  NotifyClientConnected();
}

void Publisher::RemoveContext(mqtt::ClientSerial serial) {
  std::unique_lock lock(mu_);
  clients_.erase(serial);
}

void Publisher::ClearAll() {
  std::unique_lock lock(mu_);
  clients_ = {};
}

mqtt::BrokerClientPtr Publisher::GetClient(mqtt::ClientSerial serial) const {
  return getRegisteredClient(serial);
}

mqtt::BrokerClientPtr Publisher::getRegisteredClient(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : it->second;
}

mqtt::BrokerClientPtr Publisher::findActiveClientExcluding(mqtt::ClientSerial serial) const {
  std::shared_lock lock(mu_);
  for (const auto& [registered, client] : clients_) {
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

namespace {

// After a publish failed for a lost connection on a client that still looks live (its flag lags
// the loss by a moment), the next look waits this long rather than spinning.
constexpr auto kLostConnectionPause = std::chrono::milliseconds(100);

}  // namespace

// Waits for a live client while the request lives, also when the client that received the request
// is still registered but disconnected: a short outage must not lose a checked-out credential.
std::optional<SentResponse> Publisher::Publish(const mqtt::BrokerClientPtr& preferred,
                                               model::Response& response, Deadline deadline) {
  const mqtt::ClientID preferredID = preferred ? preferred->id : mqtt::ClientID{};
  // 0 is no client's serial.
  const mqtt::ClientSerial preferredSerial = preferred ? preferred->serial : 0;
  for (;;) {
    // Taken before the checks, so that a connection made while they run still wakes the sleep.
    const util::Context wake = wakeContext();
    mqtt::BrokerClientPtr chosen = getRegisteredClient(preferredSerial);
    if (!chosen || !chosen->IsLive()) {
      chosen = findActiveClientExcluding(preferredSerial);
      if (chosen) {
        logging::Info("Original client disconnected. Publishing response on active client.",
                      {{"originalID", preferredID}, {"activeID", chosen->id}});
      }
    }
    if (chosen) {
      response.clientID = chosen->connectionInfo.clientID;
      auto packet = CreatePublishPacket(*chosen, PrepareResponse(*chosen, response));
      if (!packet) {
        logging::Error("Error creating publish packet", {{"error", packet.error()}});
        return std::nullopt;
      }
      switch (doPublish(*chosen, *packet, response.messageID, deadline)) {
        case Outcome::Acknowledged:
          return SentResponse{chosen->serial, chosen->id, std::move(*packet)};
        case Outcome::Failed:
          return std::nullopt;
        case Outcome::ConnectionLost:
          if (chosen->IsLive()) wake.SleepFor(kLostConnectionPause);
          continue;
      }
    }
    if (!waitForClient(wake, response.messageID, preferredID, deadline)) return std::nullopt;
  }
}

bool Publisher::PublishAgain(const SentResponse& sent, const std::string& messageID, Deadline deadline) {
  for (;;) {
    const util::Context wake = wakeContext();
    const mqtt::BrokerClientPtr client = getRegisteredClient(sent.client);
    if (!client) {
      logging::Warn("The client that sealed the earlier response is gone; it cannot be sent again",
                    {{"messageID", messageID}, {"clientID", sent.clientID}});
      return false;
    }
    if (client->IsLive()) {
      switch (doPublish(*client, sent.packet, messageID, deadline)) {
        case Outcome::Acknowledged:
          return true;
        case Outcome::Failed:
          return false;
        case Outcome::ConnectionLost:
          if (client->IsLive()) wake.SleepFor(kLostConnectionPause);
          continue;
      }
    }
    if (!waitForClient(wake, messageID, sent.clientID, deadline)) return false;
  }
}

bool Publisher::waitForClient(const util::Context& wake, const std::string& messageID,
                              const mqtt::ClientID& preferredID, Deadline deadline) {
  if (clock_.SteadyNow() >= deadline || isClosed()) {
    logging::Error("No active MQTT client available. Unable to publish response",
                   {{"messageID", messageID}, {"preferredID", preferredID}});
    return false;
  }
  logging::Warn("No active MQTT client; waiting for reconnection before publishing",
                {{"messageID", messageID}, {"preferredID", preferredID}});
  clock_.SleepFor(wake, kPublishRetryInterval);
  return true;
}

Publisher::Outcome Publisher::doPublish(const mqtt::BrokerClient& client, const mqtt5::Publish& packet,
                                        const std::string& messageID, Deadline deadline) const {
  if (!client.client) {
    logging::Warn("No MQTT client available for publish, skipping");
    return Outcome::Failed;
  }
  // However little of the request's lifetime is left, a live connection gets the time a healthy
  // link needs for the acknowledgement: an answer that reaches the service a moment late is still
  // an answer, one never sent is not.
  const auto left = std::chrono::duration_cast<util::Context::Clock::duration>(deadline - clock_.SteadyNow());
  const auto budget =
      std::max<util::Context::Clock::duration>(left, mqtt::ConnectionLimitsFor(client.connectionInfo).packet);
  const auto ctx = util::Context::Background().WithTimeout(budget);
  auto result = client.client->Publish(ctx, packet);
  if (!result) {
    // Cut off by a lost connection on a session the server did not keep, or by the client's close:
    // it may never have arrived, so it goes out again while the request lives.
    if (result.error().Is(util::ErrorKind::ConnectionLost) && clock_.SteadyNow() < deadline && !ctx.Done()) {
      logging::Warn("Response not acknowledged before the connection was lost; publishing again",
                    {{"messageID", messageID}, {"error", result.error()}});
      return Outcome::ConnectionLost;
    }
    logging::Warn("Unable to publish broker response", {{"messageID", messageID}, {"error", result.error()}});
    return Outcome::Failed;
  }
  if (result->reason != mqtt5::ReasonCode::Success &&
      result->reason != mqtt5::ReasonCode::NoMatchingSubscribers) {
    logging::Warn("Unable to publish broker response",
                  {{"messageID", messageID}, {"reasonCode", static_cast<std::uint8_t>(result->reason)}});
    return Outcome::Failed;
  }
  return Outcome::Acknowledged;
}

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
