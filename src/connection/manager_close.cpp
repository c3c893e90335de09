// Closing clients and shutting the manager down.
#include <thread>
#include <vector>

#include "connection/manager.h"
#include "logging/logger.h"
#include "util/thread_name.h"

namespace halvern::connection {

void Manager::stopTimers(ClientEntry& entry) {
  if (entry.replaceTimer) entry.replaceTimer->Stop();
  if (entry.disconnectTimer) entry.disconnectTimer->Stop();
}

void Manager::closeClient(mqtt::ClientSerial serial) {
  std::optional<ClientEntry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(serial); it != clients_.end()) {
      entry = std::move(it->second);
      clients_.erase(it);
    }
  }
  closeTrackedClient(serial, entry ? &*entry : nullptr);
}

void Manager::closeClientAndStopTimers(mqtt::ClientSerial serial) {
  std::optional<ClientEntry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(serial); it != clients_.end()) {
      stopTimers(it->second);
      entry = std::move(it->second);
      clients_.erase(it);
    }
  }
  closeTrackedClient(serial, entry ? &*entry : nullptr);
}

Manager::ClientMap Manager::detachAllClients() {
  ClientMap detached;
  std::lock_guard lock(mu_);
  for (auto& [serial, entry] : clients_) stopTimers(entry);
  detached.swap(clients_);
  return detached;
}

void Manager::disconnect(const mqtt::BrokerClient& client) {
  if (!client.client) return;
  if (auto disconnected = client.client->Disconnect(util::Context::Background()); !disconnected) {
    logging::Warn("Failed to disconnect MQTT client",
                  {{"clientID", client.id}, {"error", disconnected.error()}});
  }
}

void Manager::closeTrackedClient(mqtt::ClientSerial serial, const ClientEntry* entry,
                                 bool sessionHandedOver) {
  if (entry == nullptr || !entry->client) {
    inUse_.Remove(serial);
    publisher_.RemoveContext(serial);
    return;
  }
  const mqtt::BrokerClient& client = *entry->client;
  const mqtt::ClientID& id = client.id;
  if (sessionHandedOver) {
    disconnect(client);  // at once: reconnecting, it would take the session back while it drains
  } else if (client.client) {
    const auto& topic = client.connectionInfo.requestTopic;
    logging::Info("Unsubscribing MQTT client from request topic", {{"clientID", id}, {"topic", topic}});
    client.client->Unsubscribe(topic, client.connectionInfo.mqttSubscribeTimeoutSeconds);
  }
  for (int attempt = 1; attempt <= kDrainAttempts; ++attempt) {
    const std::int32_t count = inUse_.GetCount(serial);
    if (count == 0) break;
    logging::Info("Waiting for outstanding broker requests",
                  {{"clientID", id}, {"count", count}, {"attempt", attempt}});
    clock_.SleepFor(util::Context::Background(), kDrainInterval);
  }
  publisher_.RemoveContext(serial);
  if (!sessionHandedOver) disconnect(client);
  inUse_.Remove(serial);
}

// Side by side, so that the drains share one budget: one after another, two clients whose requests
// outlive their drain would take longer than a service host waits for a stop.
void Manager::closeAll(ClientMap& entries, const std::set<mqtt::ClientID>& handedOver) {
  std::vector<std::jthread> closing;
  for (const auto& [serial, entry] : entries) {
    const bool sessionHandedOver = handedOver.contains(entry.client->id);
    closing.emplace_back([this, serial, &entry, sessionHandedOver] {
      util::NameThisThread("mqtt-closer");
      closeTrackedClient(serial, &entry, sessionHandedOver);
    });
  }
  closing.clear();  // joins
  entries.clear();
}

void Manager::drainHandler() {
  // The limit runs on the injected clock, so that it passes in virtual time in tests.
  const util::Context limit = util::Context::Background().WithCancel();
  auto timer = clock_.AfterFunc(kHandlerDrainTimeout, [limit] { limit.Cancel(); });
  const bool drained = handler_->WaitIdle(limit);
  timer.reset();
  if (drained) {
    logging::Info("All in-flight handler tasks completed");
  } else {
    logging::Warn("Handler tasks did not drain; forcing shutdown",
                  {{"timeoutSeconds", static_cast<std::int64_t>(kHandlerDrainTimeout.count())}});
  }
}

void Manager::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    inUse_.SignalShutdown();
    // A rotation waiting out a backoff would otherwise go on waiting: the flag is read only
    // before an attempt.
    InterruptRotation();
    // Requests that wait for a client to publish on wait for nothing now.
    publisher_.Close();
    {
      std::lock_guard lock(mu_);
      for (auto& [serial, entry] : clients_) stopTimers(entry);
    }
    if (handler_) drainHandler();

    ClientMap snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot.swap(clients_);
    }
    closeAll(snapshot);
    publisher_.ClearAll();
    inUse_.RemoveAll();

    // What is still running ends by itself: a replacement sees the flag or its cancellation, a
    // close is bounded by its waits. Queued tasks have nothing left to act on.
    replaceWorker_.Stop(util::WorkerPool::Queued::Drop);
    closeWorker_.Stop(util::WorkerPool::Queued::Drop);
    // A client made while all this ran, which nothing tracks, ends here.
    connectionsCtx_.Cancel();
  });
}

}  // namespace halvern::connection
