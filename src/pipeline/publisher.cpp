#include "pipeline/publisher.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "logging/logger.h"
#include "mqtt/create_client.h"

namespace halvern::pipeline {

Publisher::Publisher(util::Clock& clock) : clock_(clock), wait_(clock) {}

void Publisher::AddContext(mqtt::BrokerClientPtr client) {
  clients_.Add(std::move(client));
  NotifyClientConnected();
}

void Publisher::RemoveContext(mqtt::ClientSerial serial) { clients_.Remove(serial); }

void Publisher::ClearAll() { clients_.Clear(); }

mqtt::BrokerClientPtr Publisher::GetClient(mqtt::ClientSerial serial) const { return clients_.Get(serial); }

void Publisher::NotifyClientConnected() { wait_.Wake(); }

void Publisher::Close() { wait_.Close(); }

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
    const util::Context wake = wait_.WakeContext();
    if (const mqtt::BrokerClientPtr chosen = chooseClient(preferredSerial, preferredID)) {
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
    if (!wait_.Wait(wake, response.messageID, preferredID, deadline)) return std::nullopt;
  }
}

bool Publisher::PublishAgain(const SentResponse& sent, const std::string& messageID, Deadline deadline) {
  for (;;) {
    const util::Context wake = wait_.WakeContext();
    const mqtt::BrokerClientPtr client = clients_.Get(sent.client);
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
    if (!wait_.Wait(wake, messageID, sent.clientID, deadline)) return false;
  }
}

mqtt::BrokerClientPtr Publisher::chooseClient(mqtt::ClientSerial preferredSerial,
                                              const mqtt::ClientID& preferredID) const {
  mqtt::BrokerClientPtr chosen = clients_.Get(preferredSerial);
  if (chosen && chosen->IsLive()) return chosen;
  chosen = clients_.FindLiveExcluding(preferredSerial);
  if (chosen) {
    logging::Info("Original client disconnected. Publishing response on active client.",
                  {{"originalID", preferredID}, {"activeID", chosen->id}});
  }
  return chosen;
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

}  // namespace halvern::pipeline
