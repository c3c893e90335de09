// Closing clients and shutting the manager down.
#include "connection/manager.h"
#include "logging/logger.h"

namespace halvern::connection {

void Manager::stopTimers(clientEntry& entry) {
  if (entry.replaceTimer) entry.replaceTimer->Stop();
  if (entry.disconnectTimer) entry.disconnectTimer->Stop();
}

void Manager::closeClient(mqtt::ClientSerial serial) {
  std::optional<clientEntry> entry;
  {
    std::lock_guard lock(mu);
    if (auto it = clients.find(serial); it != clients.end()) {
      entry = std::move(it->second);
      clients.erase(it);
    }
  }
  closeTrackedClient(serial, entry ? &*entry : nullptr);
}

void Manager::closeClientAndStopTimers(mqtt::ClientSerial serial) {
  std::optional<clientEntry> entry;
  {
    std::lock_guard lock(mu);
    if (auto it = clients.find(serial); it != clients.end()) {
      stopTimers(it->second);
      entry = std::move(it->second);
      clients.erase(it);
    }
  }
  closeTrackedClient(serial, entry ? &*entry : nullptr);
}

Manager::ClientMap Manager::detachAllClients() {
  ClientMap detached;
  std::lock_guard lock(mu);
  for (auto& [serial, entry] : clients) stopTimers(entry);
  detached.swap(clients);
  return detached;
}

void Manager::closeTrackedClient(mqtt::ClientSerial serial, const clientEntry* entry,
                                 bool sessionHandedOver) {
  if (entry == nullptr || !entry->client) {
    inUse_.Remove(serial);
    publisher_.RemoveContext(serial);
    return;
  }
  const mqtt::BrokerClient& client = *entry->client;
  const mqtt::clientID& id = client.ID;
  if (client.Client && !sessionHandedOver) {
    const auto& topic = client.ConnectionInfo.RequestTopic;
    logging::Info("Unsubscribing MQTT client from request topic", {{"clientID", id}, {"topic", topic}});
    client.Client->Unsubscribe(topic, client.ConnectionInfo.MqttSubscribeTimeoutSeconds);
  }
  for (int attempt = 1; attempt <= kDrainAttempts; ++attempt) {
    const std::int32_t count = inUse_.GetCount(serial);
    if (count == 0) break;
    logging::Info("Waiting for outstanding broker requests",
                  {{"clientID", id}, {"count", count}, {"attempt", attempt}});
    clock_.SleepFor(util::Context::Background(), kDrainInterval);
  }
  publisher_.RemoveContext(serial);
  if (client.Client && !sessionHandedOver) {
    if (auto disconnected = client.Client->Disconnect(util::Context::Background()); !disconnected) {
      logging::Warn("Failed to disconnect MQTT client", {{"clientID", id}, {"error", disconnected.error()}});
    }
  }
  inUse_.Remove(serial);
}

void Manager::drainHandler() {
  // The limit runs on the injected clock, so that it passes in virtual time in tests.
  const util::Context limit = util::Context::Background().WithCancel();
  auto timer = clock_.AfterFunc(kHandlerDrainTimeout, [limit] { limit.Cancel(); });
  const bool drained = Handler->WaitIdle(limit);
  timer.reset();
  if (drained) {
    logging::Info("All in-flight handler tasks completed");
  } else {
    logging::Warn("Handler tasks did not drain; forcing shutdown",
                  {{"timeoutSeconds", static_cast<std::int64_t>(kHandlerDrainTimeout.count())}});
  }
}

void Manager::Shutdown() {
  std::call_once(shutdownOnce, [this] {
    inUse_.SignalShutdown();
    // A rotation waiting out a backoff would otherwise go on waiting: the flag is read only
    // before an attempt.
    interruptRotation();
    // Requests that wait for a client to publish on wait for nothing now.
    publisher_.Close();
    {
      std::lock_guard lock(mu);
      for (auto& [serial, entry] : clients) stopTimers(entry);
    }
    if (Handler) drainHandler();

    ClientMap snapshot;
    {
      std::lock_guard lock(mu);
      snapshot.swap(clients);
    }
    for (const auto& [serial, entry] : snapshot) closeTrackedClient(serial, &entry);
    snapshot.clear();
    publisher_.ClearAll();
    inUse_.RemoveAll();

    // What is still running ends by itself: a replacement sees the flag or its cancellation, a
    // close is bounded by its waits. Queued tasks have nothing left to act on.
    replaceWorker_.Stop();
    closeWorker_.Stop();
    // A client made while all this ran, which nothing tracks, ends here.
    connectionsCtx_.Cancel();
  });
}

}  // namespace halvern::connection
