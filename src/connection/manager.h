#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection/bootstrapper.h"
#include "mqtt/broker_client.h"
#include "mqtt5/options.h"
#include "mqtt5/packets.h"
#include "pipeline/in_use_manager.h"
#include "pipeline/message_handler.h"
#include "pipeline/publisher.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/worker_pool.h"

namespace halvern::connection {

// The longest pause between two connection attempts, and the attempt from which it applies
// (the pauses before double from 1 s: 1, 2, 4 ... 1024).
inline constexpr std::chrono::seconds kMaxConnectBackoff{1800};
inline constexpr std::uint64_t kBackoffDoublings = 12;
// The lifetime of a request whose message carries no expiry interval.
inline constexpr std::uint32_t kDefaultMessageExpirySeconds = 60;
// A closing client waits this many times this long for its requests in progress.
inline constexpr int kDrainAttempts = 6;
inline constexpr std::chrono::seconds kDrainInterval{5};
// While the client being replaced is the only one, its successor is tried at least this often: once
// it closes, nothing receives requests until the successor connects.
inline constexpr std::chrono::seconds kLastClientRetryInterval{5};
// How long shutdown waits for the requests being handled.
inline constexpr std::chrono::seconds kHandlerDrainTimeout{120};

inline constexpr const char* kShutdownConnectMessage =
    "Unable to connect to AWS IoT MQTT broker. Halvern access broker shutting down.";

// One bootstrap: a connected, subscribed client or the error.
using BootstrapFunc = std::function<util::Result<BootstrapResult>(const util::Context&)>;

// The pause before connection attempt n (n >= 1).
std::chrono::seconds ConnectBackoff(std::uint64_t attempt);
// The lifetime of a received request: its Message Expiry Interval, or 60 s without one.
std::uint32_t MessageLifetimeSeconds(const mqtt5::Publish& publish);

// What the runner needs of the connection manager.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // Blocks until the first connection is up (success), ctx ends (its error) or shutdown began.
  virtual util::Status RetryConnect(const util::Context& ctx) = 0;
  // Safe to call more than once; returns once every client is closed.
  virtual void Shutdown() = 0;
};

// Keeps at least one bootstrapped client connected: connects with retries, replaces each client
// D - O seconds after it connected and closes it at D once its requests have drained, starts over
// when the server or stale credentials ask for it, and closes everything at shutdown.
//
// Locks, always taken in this order: rotationMu_ (one rotation, reconnection or handover at a
// time, held across its bootstraps and waits), rotationCancelMu_, mu (the client map, held only for
// map work), then the in-use registry's own lock. No lock of this class is held while closing a
// client, publishing or sleeping, except rotationMu_.
//
// Threads: timers only hand work to two owned workers, one for replacements and one for closes,
// so timers never run long work and never destroy the client whose timer fires.
class Manager : public ConnectionManager {
 public:
  // bootstrap defaults to bootstrapper.Bootstrap; handler may be null (messages are then dropped).
  Manager(Bootstrapper& bootstrapper, pipeline::InUseManager& inUse, pipeline::Publisher& publisher,
          pipeline::MessageHandler* handler, util::Clock& clock, BootstrapFunc bootstrap = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Connects, retrying with backoff until success, cancellation of ctx (its error) or shutdown
  // (the shutdown BrokerError). The first call's ctx is the parent of every replacement.
  util::Status RetryConnect(const util::Context& ctx) override;
  // Closes every client and connects anew.
  util::Status Reconnect(const util::Context& ctx);
  // A client whose connection kept failing past its deadline: closed in favour of a fresher client
  // when there is one, otherwise everything starts over.
  util::Status HandleStaleCreds(const util::Context& ctx, const mqtt::ClientID& id);
  // Cancels the rotation, reconnection or handover in progress, if any. Takes no rotationMu_.
  void InterruptRotation();
  // Hands one received request to the handler, unless shutdown has begun.
  void DispatchMessage(mqtt::ClientSerial sender, std::string payload, std::uint32_t expirySeconds);
  // DispatchMessage when the handler's queue has room now (true: the message is settled); false,
  // with nothing done, when it has none. Never waits: the MQTT client calls it on the thread that
  // read the message.
  bool OfferMessage(mqtt::ClientSerial sender, const std::string& payload, std::uint32_t expirySeconds);
  // Runs once: stops rotation, drains the handler for at most 120 s, closes every client.
  void Shutdown() override;
  bool IsShuttingDown() const { return inUse_.IsShuttingDown(); }

  // The IDs of the tracked clients, oldest first.
  std::vector<mqtt::ClientID> TrackedClients() const;

 private:
  // True, with the record that says so, when the broker is shutting down and takes no requests.
  bool ignoredForShutdown() const;
  struct ClientEntry {
    mqtt::BrokerClientPtr client;
    std::unique_ptr<util::Clock::Timer> replaceTimer;
    std::unique_ptr<util::Clock::Timer> disconnectTimer;
    util::Clock::SteadyTime closesAt;  // when the disconnect timer fires
  };
  using ClientMap = std::map<mqtt::ClientSerial, ClientEntry>;

  util::Status connect(const util::Context& ctx);
  // The attempts, with backoff; the caller holds rotationMu_. onFirstFailure runs once, after the
  // first attempt failed.
  util::Status retryConnect(const util::Context& ctx, std::chrono::seconds maxBackoff = kMaxConnectBackoff,
                            const std::function<void()>& onFirstFailure = {});
  // sentAway: the server sent the broker elsewhere, and the storm rule applies.
  util::Status reconnectLocked(const util::Context& ctx, bool sentAway);
  // The pause before a full reconnection: none after a connection that lived, else growing like the
  // connect backoff, as the MQTT client's reconnection does (a server that sends every connection
  // away at once is not asked again and again). Under rotationMu_.
  std::chrono::seconds stormPause();
  std::uint64_t setRotationCancel(std::function<void()> cancel);
  void clearRotationCancel(std::uint64_t generation);
  // False when shutdown has begun: the client is then not tracked.
  bool scheduleReplacement(const util::Context& ctx, const mqtt::BrokerClientPtr& client);
  void scheduleDisconnect(const mqtt::BrokerClientPtr& client);
  // The older clients that carry the new client's ID, untracked; the new one took over their
  // session at the server.
  ClientMap detachSameID(const mqtt::BrokerClient& client);
  void retireSameID(ClientMap superseded);
  void replaceClient(mqtt::ClientSerial serial, const mqtt::ClientID& id);
  void closeClient(mqtt::ClientSerial serial);
  void closeClientAndStopTimers(mqtt::ClientSerial serial);
  ClientMap detachAllClients();
  // sessionHandedOver: a successor with the same client ID now holds the session (and its
  // subscription), so the close neither unsubscribes nor lets the client connect again.
  void closeTrackedClient(mqtt::ClientSerial serial, const ClientEntry* entry,
                          bool sessionHandedOver = false);
  // Closes the entries side by side; those whose ID is in handedOver as sessionHandedOver.
  void closeAll(ClientMap& entries, const std::set<mqtt::ClientID>& handedOver = {});
  // Stops the client (DISCONNECT, no more reconnecting); a failure is logged.
  static void disconnect(const mqtt::BrokerClient& client);
  void drainHandler();
  static void stopTimers(ClientEntry& entry);

  Bootstrapper& bootstrapper_;
  pipeline::InUseManager& inUse_;
  pipeline::Publisher& publisher_;
  pipeline::MessageHandler* const handler_;
  util::Clock& clock_;
  const BootstrapFunc bootstrap_;

  std::mutex rotationMu_;
  std::mutex rotationCancelMu_;
  std::function<void()> rotationCancel_;
  std::uint64_t rotationGen_ = 0;
  // Under rotationMu_: when the latest client connected, and how many full reconnections in a row
  // followed a short-lived connection.
  util::Clock::SteadyTime lastConnectAt_{};
  std::uint64_t stormCount_ = 0;

  std::once_flag baseCtxOnce_;
  std::optional<util::Context> baseCtx_;  // written once, under baseCtxOnce
  // The lifetime of every MQTT connection. It ends once Shutdown has closed the clients, not with
  // the run context: a stop signal cancels that at once, and the requests still running must be
  // able to answer, and the clients to unsubscribe and disconnect in order.
  util::Context connectionsCtx_ = util::Context::Background().WithCancel();

  mutable std::mutex mu_;
  ClientMap clients_;

  std::once_flag shutdownOnce_;

  // Declared last: stopped first on destruction, while everything their tasks use still exists.
  util::WorkerPool replaceWorker_{"mqtt-replace", 1};
  util::WorkerPool closeWorker_{"mqtt-close", 1};
};

}  // namespace halvern::connection
