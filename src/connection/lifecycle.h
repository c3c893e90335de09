#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mqtt/bootstrapper_settings.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/worker_pool.h"

namespace halvern::connection {

class Manager;

// A client that has failed to connect for this long hands over even without a stale deadline.
inline constexpr std::chrono::hours kFailureStreakCeiling{1};
// Server DISCONNECT reasons that send the broker elsewhere: server shutting down, use another
// server, server moved.
inline constexpr std::uint8_t kReasonServerShuttingDown = 0x8B;
inline constexpr std::uint8_t kReasonUseAnotherServer = 0x9C;
inline constexpr std::uint8_t kReasonServerMoved = 0x9D;
// What a client error is reported as: Unspecified error.
inline constexpr std::uint8_t kReasonClientError = 0x80;

// Receives the connection events of every client and decides two things: whether a client that
// keeps failing has stale credentials (or has failed too long), which starts the manager's
// handover; and whether a server DISCONNECT sends the broker elsewhere, which starts a full
// reconnection. Everything else is only logged.
//
// The callbacks return at once. The handover and the reconnection run on two owned workers, one
// each: requests of a kind queue behind the running one (a reconnection not yet begun absorbs
// later ones, a handover is queued once per client), and each request first interrupts the
// rotation in progress so that it does not wait out that rotation's backoff.
class LifecycleHandler {
 public:
  // manager may be null: decisions are then only logged.
  explicit LifecycleHandler(Manager* manager, util::Clock& clock = util::SystemClock());
  ~LifecycleHandler();
  LifecycleHandler(const LifecycleHandler&) = delete;
  LifecycleHandler& operator=(const LifecycleHandler&) = delete;

  void SetStaleCredsAt(const mqtt::ClientID& id, util::Clock::WallTime at);
  void OnConnectionSuccess(const mqtt::ClientID& id);
  void OnConnectionFailure(const mqtt::ClientID& id, const std::string& error);
  void OnDisconnection(const mqtt::ClientID& id, std::uint8_t reasonCode, const std::string& reason);

  // Ends the tasks: the running one is cancelled and awaited, queued ones are dropped. For
  // shutdown, after the manager's.
  void Close();

  util::Clock& Clock() const { return clock_; }

 private:
  struct FailureState {
    util::Clock::WallTime firstFailureAt{};  // zero: no streak
    util::Clock::WallTime stalesAt{};        // zero: never set
    bool triggered = false;
  };
  struct PendingReconnect {
    mqtt::ClientID id;
    std::uint8_t reasonCode;
  };

  void startHandover(const mqtt::ClientID& id);
  void startReconnect(const mqtt::ClientID& id, std::uint8_t reasonCode);
  bool givenUp(const util::Error& error) const;

  Manager* const manager_;
  util::Clock& clock_;
  std::mutex mu_;
  std::map<mqtt::ClientID, FailureState> states_;

  // Tasks' own context: a fresh background context that Close can still end.
  const util::Context tasksCtx_;
  std::mutex pendingMu_;
  std::set<mqtt::ClientID> handoversQueued_;
  std::optional<PendingReconnect> reconnectQueued_;
  util::WorkerPool handoverWorker_{"mqtt-handover", 1};
  util::WorkerPool reconnectWorker_{"mqtt-reconnect", 1};
};

}  // namespace halvern::connection
