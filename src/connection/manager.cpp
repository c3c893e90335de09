#include "connection/manager.h"

#include <algorithm>
#include <set>

#include "logging/logger.h"
#include "model/broker_error.h"

namespace halvern::connection {

namespace {

util::Error shutdownError() {
  return model::BrokerError(kShutdownConnectMessage, model::Status::Fail, model::ErrorReason::Bootstrap)
      .ToError();
}

}  // namespace

std::chrono::seconds ConnectBackoff(std::uint64_t attempt) {
  if (attempt < 1) return std::chrono::seconds(0);
  const std::uint64_t doublings = std::min(attempt, kBackoffDoublings) - 1;
  return std::min(std::chrono::seconds(std::int64_t{1} << doublings), kMaxConnectBackoff);
}

std::uint32_t MessageLifetimeSeconds(const mqtt5::Publish& publish) {
  return publish.properties.messageExpiryInterval.value_or(kDefaultMessageExpirySeconds);
}

Manager::Manager(Bootstrapper& bootstrapper, pipeline::InUseManager& inUse, pipeline::Publisher& publisher,
                 pipeline::MessageHandler* handler, util::Clock& clock, BootstrapFunc bootstrap)
    : bootstrapper_(bootstrapper),
      inUse_(inUse),
      publisher_(publisher),
      handler_(handler),
      clock_(clock),
      bootstrap_(bootstrap ? std::move(bootstrap) : BootstrapFunc([&bootstrapper](const util::Context& ctx) {
        return bootstrapper.Bootstrap(ctx);
      })) {}

Manager::~Manager() {
  connectionsCtx_.Cancel();
  // Timers first (destroying one waits for a call it has begun), then the workers they feed.
  ClientMap remaining;
  {
    std::lock_guard lock(mu_);
    remaining.swap(clients_);
  }
  remaining.clear();
  replaceWorker_.Stop(util::WorkerPool::Queued::Drop);
  closeWorker_.Stop(util::WorkerPool::Queued::Drop);
}

util::Status Manager::RetryConnect(const util::Context& ctx) {
  std::call_once(baseCtxOnce_, [&] {
    baseCtx_ = ctx;
    bootstrapper_.lifecycleCtx = connectionsCtx_;
  });
  // Under rotationMu_ like every other way to a client, and cancellable like them: a handover or a
  // reconnection that begins meanwhile supersedes the attempt in progress instead of making a
  // second client beside it (each would go on rotating as a chain of its own).
  for (bool superseded = false;; superseded = true) {
    std::unique_lock rotation(rotationMu_);
    if (superseded) {
      std::lock_guard lock(mu_);
      if (!clients_.empty()) return {};  // what superseded this attempt has connected
    }
    const util::Context attempt = ctx.WithCancel();
    const std::uint64_t generation = setRotationCancel([attempt] { attempt.Cancel(); });
    auto connected = retryConnect(attempt);
    const bool interrupted = !connected && attempt.Done() && !ctx.Done() && !inUse_.IsShuttingDown();
    attempt.Cancel();
    clearRotationCancel(generation);
    // Cut short by Shutdown: the caller hears of the shutdown rather than of a cancellation.
    if (!connected && !ctx.Done() && inUse_.IsShuttingDown()) return util::Fail(shutdownError());
    if (!interrupted) return connected;
    logging::Info("Connection attempt superseded by a handover or reconnection");
  }
}

util::Status Manager::retryConnect(const util::Context& ctx, std::chrono::seconds maxBackoff,
                                   const std::function<void()>& onFirstFailure) {
  for (std::uint64_t attempt = 0; !inUse_.IsShuttingDown(); ++attempt) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    if (attempt >= 1 && !clock_.SleepFor(ctx, std::min(ConnectBackoff(attempt), maxBackoff)))
      return util::Fail(ctx.Err().value_or(util::Error::Cancelled()));
    auto connected = connect(ctx);
    if (connected) return {};
    // Given up because it was stopped or superseded: nothing failed.
    if (auto err = ctx.Err()) return util::Fail(*err);
    // Counted, so that an operator tells a retry from a fresh start.
    logging::Error("Broker bootstrap failed", {{"attempt", attempt + 1}, {"error", connected.error()}});
    if (ConnectBackoff(attempt + 1) == kMaxConnectBackoff && ConnectBackoff(attempt) < kMaxConnectBackoff) {
      logging::Warn("Bootstrap retries have reached their longest interval",
                    {{"intervalSeconds", kMaxConnectBackoff.count()}});
    }
    if (attempt == 0 && onFirstFailure) onFirstFailure();
  }
  return util::Fail(shutdownError());
}

util::Status Manager::connect(const util::Context& ctx) {
  auto result = bootstrap_(ctx);
  if (!result) return util::Fail(result.error());
  const mqtt::BrokerClientPtr client = result->client;
  const mqtt::ClientSerial serial = client->serial;

  // Into service before its messages can reach a worker: a request delivered right after the
  // subscription (a retained one) waits in the MQTT client until the handler below is attached,
  // and then finds its sender registered and counted.
  publisher_.AddContext(client);
  if (!scheduleReplacement(ctx, client)) {
    // Shutdown began while this client was being made. Nothing tracks it, so nothing else would
    // ever close it.
    const ClientEntry untracked{client, nullptr, nullptr, {}};
    closeTrackedClient(serial, &untracked);
    return {};
  }
  scheduleDisconnect(client);
  retireSameID(detachSameID(*client));
  lastConnectAt_ = clock_.SteadyNow();

  // The handler holds the serial only: the MQTT client owns it, and must not own itself through it.
  // A message goes to the handler's queue straight from the thread that read it while there is
  // room; otherwise the client's delivery thread waits for room and dispatches it.
  if (client->client) {
    client->client->AddOnPublishReceived(
        [this, serial](const mqtt5::Publish& publish) -> util::Result<bool> {
          if (handler_) {
            DispatchMessage(serial, publish.payload, MessageLifetimeSeconds(publish));
          }
          return true;
        },
        [this, serial](const mqtt5::Publish& publish) {
          return OfferMessage(serial, publish.payload, MessageLifetimeSeconds(publish));
        });
  }
  return {};
}

Manager::ClientMap Manager::detachSameID(const mqtt::BrokerClient& client) {
  ClientMap superseded;
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->first != client.serial && it->second.client->id == client.id) {
      stopTimers(it->second);
      superseded.insert(clients_.extract(it++));
    } else {
      ++it;
    }
  }
  return superseded;
}

// The server keeps one connection per client ID: an older client left to reconnect would take the
// session back from its successor, and each would keep throwing the other off.
void Manager::retireSameID(ClientMap superseded) {
  for (auto& [serial, entry] : superseded) {
    logging::Info("Closing MQTT client whose client ID went to its successor",
                  {{"clientID", entry.client->id}});
    disconnect(*entry.client);  // now, not once the close worker gets to it
    auto retired = std::make_shared<ClientEntry>(std::move(entry));
    closeWorker_.Post([this, serial, retired] { closeTrackedClient(serial, retired.get(), true); });
  }
}

bool Manager::ignoredForShutdown() const {
  if (!inUse_.IsShuttingDown()) return false;
  logging::Info("Broker shutting down. Ignoring broker request after shutdown started");
  return true;
}

void Manager::DispatchMessage(mqtt::ClientSerial sender, std::string payload, std::uint32_t expirySeconds) {
  if (ignoredForShutdown()) return;
  // Queued for the handler's fixed workers; the delivery thread returns at once, so the message is
  // acknowledged before its request runs.
  if (handler_) handler_->HandleMessage(sender, std::move(payload), expirySeconds);
}

bool Manager::OfferMessage(mqtt::ClientSerial sender, const std::string& payload,
                           std::uint32_t expirySeconds) {
  if (ignoredForShutdown() || !handler_) return true;
  return handler_->OfferMessage(sender, payload, expirySeconds);
}

bool Manager::scheduleReplacement(const util::Context&, const mqtt::BrokerClientPtr& client) {
  if (inUse_.IsShuttingDown()) return false;
  const auto& info = client->connectionInfo;
  const mqtt::ClientSerial serial = client->serial;
  const mqtt::ClientID id = client->id;
  auto timer = clock_.AfterFunc(
      std::chrono::seconds(info.mqttDisconnectSeconds - info.clientRotateOverlapSeconds),
      [this, serial, id] { replaceWorker_.Post([this, serial, id] { replaceClient(serial, id); }); });
  {
    std::lock_guard lock(mu_);
    // Checked again under mu: Shutdown takes its snapshot under mu after setting the flag, so a
    // client is either in that snapshot or sees the flag here.
    if (inUse_.IsShuttingDown()) {
      timer->Stop();
    } else {
      inUse_.Add(serial);
      clients_[serial] = ClientEntry{client, std::move(timer), nullptr,
                                     clock_.SteadyNow() + std::chrono::seconds(info.mqttDisconnectSeconds)};
      return true;
    }
  }
  return false;
}

void Manager::scheduleDisconnect(const mqtt::BrokerClientPtr& client) {
  if (inUse_.IsShuttingDown()) return;
  const mqtt::ClientSerial serial = client->serial;
  const mqtt::ClientID id = client->id;
  auto timer = clock_.AfterFunc(std::chrono::seconds(client->connectionInfo.mqttDisconnectSeconds),
                                [this, serial, id] {
                                  closeWorker_.Post([this, serial, id] {
                                    logging::Info("Disconnecting MQTT client", {{"clientID", id}});
                                    closeClient(serial);
                                  });
                                });
  std::lock_guard lock(mu_);
  auto it = clients_.find(serial);
  if (it == clients_.end() || it->second.client != client || inUse_.IsShuttingDown()) {
    timer->Stop();  // closed or shut down meanwhile: nothing left for the timer to do
    return;
  }
  it->second.disconnectTimer = std::move(timer);
}

void Manager::replaceClient(mqtt::ClientSerial serial, const mqtt::ClientID& id) {
  std::lock_guard rotation(rotationMu_);
  if (inUse_.IsShuttingDown()) return;
  std::optional<util::Clock::SteadyTime> closesAt;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(serial); it != clients_.end()) closesAt = it->second.closesAt;
    count = clients_.size();
  }
  if (!closesAt) {
    logging::Debug("Replace timer fired for untracked client; skipping", {{"clientID", id}});
    return;
  }
  logging::Info("Replacing MQTT client", {{"clientID", id}});

  // Once the only client closes, nothing receives requests until its successor connects: the
  // successor is tried more often then, and the operator is told once.
  const bool last = count == 1;
  const auto warnNoSuccessor = [&] {
    if (!last) return;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*closesAt - clock_.SteadyNow());
    logging::Warn("Successor of the only MQTT client not connected; no live client once it closes",
                  {{"clientID", id}, {"closesInSeconds", std::max<std::int64_t>(0, left.count())}});
  };
  const util::Context child = baseCtx_.value_or(util::Context::Background()).WithCancel();
  const std::uint64_t generation = setRotationCancel([child] { child.Cancel(); });
  auto replaced = retryConnect(child, last ? kLastClientRetryInterval : kMaxConnectBackoff, warnNoSuccessor);
  if (!replaced && !inUse_.IsShuttingDown()) {
    logging::Info("Replacement of MQTT client superseded", {{"clientID", id}, {"error", replaced.error()}});
  }

  std::unique_ptr<util::Clock::Timer> fired;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(serial); it != clients_.end()) fired = std::move(it->second.replaceTimer);
  }
  fired.reset();
  child.Cancel();
  clearRotationCancel(generation);
}

std::uint64_t Manager::setRotationCancel(std::function<void()> cancel) {
  std::lock_guard lock(rotationCancelMu_);
  ++rotationGen_;
  rotationCancel_ = std::move(cancel);
  return rotationGen_;
}

void Manager::clearRotationCancel(std::uint64_t generation) {
  std::lock_guard lock(rotationCancelMu_);
  if (rotationGen_ == generation) rotationCancel_ = nullptr;
}

void Manager::InterruptRotation() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(rotationCancelMu_);
    cancel = rotationCancel_;
  }
  if (cancel) cancel();
}

util::Status Manager::Reconnect(const util::Context& ctx) {
  InterruptRotation();
  std::lock_guard rotation(rotationMu_);
  return reconnectLocked(ctx, true);
}

util::Status Manager::reconnectLocked(const util::Context& ctx, bool sentAway) {
  const util::Context child = ctx.WithCancel();
  const std::uint64_t generation = setRotationCancel([child] { child.Cancel(); });
  // The old clients leave rotation now but serve until their successor is up: closed first, they
  // would reconnect by themselves while they drain, and the successor would wait for the drain.
  ClientMap detached = detachAllClients();
  util::Status connected;
  if (const auto pause = sentAway ? stormPause() : std::chrono::seconds(0); pause.count() > 0) {
    logging::Warn("Connections end right after they begin; waiting before connecting anew",
                  {{"waitSeconds", static_cast<std::int64_t>(pause.count())}});
    if (!clock_.SleepFor(child, pause))
      connected = util::Fail(child.Err().value_or(util::Error::Cancelled()));
  }
  if (connected) connected = retryConnect(child);
  std::set<mqtt::ClientID> handedOver;  // IDs the new client took over
  {
    std::lock_guard lock(mu_);
    for (const auto& [serial, entry] : clients_) handedOver.insert(entry.client->id);
  }
  closeAll(detached, handedOver);
  child.Cancel();
  clearRotationCancel(generation);
  return connected;
}

std::chrono::seconds Manager::stormPause() {
  const bool shortLived = lastConnectAt_ != util::Clock::SteadyTime{} &&
                          clock_.SteadyNow() - lastConnectAt_ < mqtt5::kStableConnection;
  stormCount_ = shortLived ? stormCount_ + 1 : 0;
  return ConnectBackoff(stormCount_);
}

util::Status Manager::HandleStaleCreds(const util::Context& ctx, const mqtt::ClientID& id) {
  InterruptRotation();
  std::lock_guard rotation(rotationMu_);
  // The connection events name clients by ID; an ID is tracked at most once (see retireSameID).
  std::optional<mqtt::ClientSerial> stale;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [serial, entry] : clients_) {
      if (entry.client->id == id) stale = serial;
    }
    count = clients_.size();
  }
  if (stale && count > 1) {
    logging::Info("Stale-creds client superseded by rotation; closing early", {{"clientID", id}});
    closeClientAndStopTimers(*stale);
    return {};
  }
  if (!stale && count > 0) {
    logging::Debug("Stale-creds client already removed; fresh client present", {{"clientID", id}});
    return {};
  }
  logging::Info("Stale-creds with no fresh rotation; performing full re-bootstrap", {{"clientID", id}});
  return reconnectLocked(ctx, false);
}

std::vector<mqtt::ClientID> Manager::TrackedClients() const {
  std::lock_guard lock(mu_);
  std::vector<mqtt::ClientID> ids;
  for (const auto& [serial, entry] : clients_) ids.push_back(entry.client->id);
  return ids;
}

}  // namespace halvern::connection
