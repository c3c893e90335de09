/*
 * Forwards each operation to the MQTT client it owns and gives a fixed answer when there is none:
 * Publish fails, Unsubscribe and Disconnect do nothing, and Done has already ended.
 */
#include "mqtt/managed_client.h"

#include "mqtt5/session.h"

namespace halvern::mqtt {

ManagedClient::~ManagedClient() = default;

util::Result<mqtt5::PublishResult> ManagedClient::Publish(const util::Context& ctx, mqtt5::Publish publish) {
  if (!mqttClient_) return util::Fail(std::string(mqtt5::kConnectionDownMessage));
  return mqttClient_->Publish(ctx, std::move(publish));
}

void ManagedClient::Unsubscribe(const std::string& topic, std::int64_t timeoutSeconds) {
  if (!mqttClient_) return;
  for (int attempt = 0; attempt < kUnsubscribeAttempts; ++attempt) {
    // Without a limit of its own the packet time limit alone bounds each attempt, as for SUBSCRIBE.
    const auto ctx = timeoutSeconds > 0
                         ? util::Context::Background().WithTimeout(std::chrono::seconds(timeoutSeconds))
                         : util::Context::Background();
    // The first success ends the loop. The context is made anew for each attempt, so a timeout of
    // 5 s allows up to 25 s in all.
    if (mqttClient_->Unsubscribe(ctx, {topic})) return;
  }
}

util::Status ManagedClient::Disconnect(const util::Context&) {
  if (!mqttClient_) return {};
  mqttClient_->Stop();
  // Stop has been requested by now, so a deadline error means only that the client had not
  // finished within the wait.
  if (!mqttClient_->Done().WaitFor(kDisconnectWait)) return util::Fail(util::Error::DeadlineExceeded());
  return {};
}

bool ManagedClient::IsConnected() const {
  return state_->connected.load() && !(mqttClient_ && mqttClient_->Done().Done());
}

util::Context ManagedClient::Done() const {
  if (mqttClient_) return mqttClient_->Done();
  auto done = util::Context::Background().WithCancel();
  // Cancelled before it is returned, so that nobody waits for a client that does not exist.
  done.Cancel();
  return done;
}

std::function<void()> ManagedClient::AddOnPublishReceived(mqtt5::PublishHandler handler,
                                                          mqtt5::PublishOffer offer) {
  if (!mqttClient_) return [] {};
  return mqttClient_->AddPublishHandler(std::move(handler), std::move(offer));
}

}  // namespace halvern::mqtt
