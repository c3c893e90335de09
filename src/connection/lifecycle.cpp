/*
 * Tracks a failure streak and a stale deadline per client ID, and hands the decisions that follow
 * from them to the manager on worker threads. An event callback updates state under a lock, logs,
 * and at most interrupts the running rotation and posts a task. mu_ guards the streaks and
 * pendingMu_ the queued requests; neither is held while the manager is called, so a task may block
 * there for long without stopping the callbacks.
 */
#include "connection/lifecycle.h"

#include <fmt/format.h>

#include "connection/manager.h"
#include "logging/logger.h"
#include "logging/record_format.h"

namespace halvern::connection {
namespace {

using TimePoint = util::Clock::WallTime;

std::string formatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";  // never set
  std::string out;
  logging::AppendTimeNanos(out, t);
  return out;
}

// "1h0m5s", "42.5s", "250ms": hours, minutes and seconds as a person reads a streak's length.
std::string formatDuration(util::Clock::Duration d) {
  using namespace std::chrono;
  std::int64_t ns = duration_cast<nanoseconds>(d).count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  // Drops trailing zeros only behind a decimal point, so "250.000000" becomes "250" while a plain
  // "100" stays whole.
  auto trimmed = [](std::string s) {
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (ns < 1'000'000'000) return sign + trimmed(fmt::format("{:.6f}", static_cast<double>(ns) / 1e6)) + "ms";
  const std::int64_t hours = ns / 3'600'000'000'000;
  // 3605 s gives 1 hour, 0 minutes and 5 seconds, hence "1h0m5s": zero minutes are kept once there
  // are hours.
  const std::int64_t minutes = ns / 60'000'000'000 % 60;
  const std::int64_t wholeSeconds = ns / 1'000'000'000 % 60;
  const std::int64_t fraction = ns % 1'000'000'000;
  std::string seconds = std::to_string(wholeSeconds);
  // The fraction is padded to nine digits to keep its place value: 42.05 s has a fraction of
  // 50000000 ns and gives "42.050000000", then "42.05". Unpadded it would read as 42.5.
  if (fraction != 0) seconds = trimmed(fmt::format("{}.{:09d}", wholeSeconds, fraction));
  if (hours > 0) return sign + fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return sign + fmt::format("{}m{}s", minutes, seconds);
  return sign + seconds + "s";
}

bool sendsElsewhere(std::uint8_t reasonCode) {
  return reasonCode == kReasonServerShuttingDown || reasonCode == kReasonUseAnotherServer ||
         reasonCode == kReasonServerMoved;
}

}  // namespace

LifecycleHandler::LifecycleHandler(Manager* manager, util::Clock& clock)
    : manager_(manager), clock_(clock), tasksCtx_(util::Context::Background().WithCancel()) {}

LifecycleHandler::~LifecycleHandler() { Close(); }

void LifecycleHandler::Close() {
  // Cancelled before the workers are stopped, so that a running task gives up its wait instead of
  // holding up the stop.
  tasksCtx_.Cancel();
  handoverWorker_.Stop(util::WorkerPool::Queued::Drop);
  reconnectWorker_.Stop(util::WorkerPool::Queued::Drop);
}

void LifecycleHandler::SetStaleCredsAt(const mqtt::ClientID& id, util::Clock::WallTime at) {
  std::lock_guard lock(mu_);
  // Creates the entry if the ID is new; an existing streak is left as it is.
  states_[id].stalesAt = at;
}

void LifecycleHandler::OnConnectionSuccess(const mqtt::ClientID& id) {
  logging::Info("Connection success", {{"clientID", id}});
  std::lock_guard lock(mu_);
  // Ends the streak and lets a later one trigger again, but keeps the stale deadline, which still
  // holds for this client's credentials.
  if (auto it = states_.find(id); it != states_.end()) {
    it->second.firstFailureAt = {};
    it->second.triggered = false;
  }
}

void LifecycleHandler::OnConnectionFailure(const mqtt::ClientID& id, const std::string& error) {
  const TimePoint now = clock_.WallNow();
  const char* reason = nullptr;
  FailureState state;
  {
    std::lock_guard lock(mu_);
    FailureState& s = states_[id];
    if (s.firstFailureAt == TimePoint{}) s.firstFailureAt = now;
    // One streak triggers at most once; further failures are logged at debug level until a success
    // resets the flag.
    if (!s.triggered) {
      // An unset deadline must be ruled out first, as its zero time would count as long past.
      // Without a deadline, a streak begun at 10:00 is only logged at 10:59 and triggers on a
      // failure at 11:00.
      if (s.stalesAt != TimePoint{} && now >= s.stalesAt) {
        reason = "bootstrap token past TTL";
      } else if (now - s.firstFailureAt >= kFailureStreakCeiling) {
        reason = "failure streak exceeded 1h ceiling";
      }
      if (reason != nullptr) s.triggered = true;
    }
    // Copied so that formatting, logging and the handover run without the lock.
    state = s;
  }
  const std::string elapsed = formatDuration(now - state.firstFailureAt);
  if (reason == nullptr) {
    logging::Debug("Connection failed", {{"clientID", id},
                                         {"now", formatTime(now)},
                                         {"firstFailureAt", formatTime(state.firstFailureAt)},
                                         {"elapsed", elapsed},
                                         {"stalesAt", formatTime(state.stalesAt)},
                                         {"error", error}});
    return;
  }
  logging::Warn("Triggering stale-creds handover", {{"clientID", id},
                                                    {"reason", reason},
                                                    {"now", formatTime(now)},
                                                    {"firstFailureAt", formatTime(state.firstFailureAt)},
                                                    {"elapsed", elapsed},
                                                    {"stalesAt", formatTime(state.stalesAt)},
                                                    {"error", error}});
  if (manager_ != nullptr) startHandover(id);
}

void LifecycleHandler::OnDisconnection(const mqtt::ClientID& id, std::uint8_t reasonCode,
                                       const std::string& reason) {
  logging::Info("Broker disconnected", {{"clientID", id}, {"reasonCode", reasonCode}, {"reason", reason}});
  // Anything else is the MQTT client's own reconnection to deal with.
  if (sendsElsewhere(reasonCode) && manager_ != nullptr) startReconnect(id, reasonCode);
}

// Superseded by a later handover or reconnection, or ended by the stop: the one that superseded it
// reports for itself, and nothing failed.
bool LifecycleHandler::givenUp(const util::Error& error) const {
  // manager_ is not checked here: the tasks that call this are posted only when it is set.
  return error.Is(util::ErrorKind::Cancelled) || manager_->IsShuttingDown();
}

void LifecycleHandler::startHandover(const mqtt::ClientID& id) {
  {
    std::lock_guard lock(pendingMu_);
    if (!handoversQueued_.insert(id).second) return;  // already waiting to run
  }
  // The rotation in progress holds the lock that HandleStaleCreds needs, so it is cancelled before
  // the task is queued.
  manager_->InterruptRotation();
  handoverWorker_.Post([this, id] {
    {
      std::lock_guard lock(pendingMu_);
      // Removed before the work begins, so that a request arriving while it runs is queued anew
      // and not lost.
      handoversQueued_.erase(id);
    }
    if (auto handled = manager_->HandleStaleCreds(tasksCtx_, id); !handled && !givenUp(handled.error())) {
      logging::Error("Failed to handle stale-creds deadline", {{"clientID", id}, {"error", handled.error()}});
    }
  });
}

void LifecycleHandler::startReconnect(const mqtt::ClientID& id, std::uint8_t reasonCode) {
  bool post = false;
  {
    std::lock_guard lock(pendingMu_);
    post = !reconnectQueued_.has_value();
    // The latest cause replaces the earlier one; it serves only the error log, as Reconnect takes
    // no client.
    reconnectQueued_ = PendingReconnect{id, reasonCode};  // a queued one reconnects for this one too
  }
  manager_->InterruptRotation();
  // The interruption above is wanted even when a task is already queued, since that task may be
  // waiting behind a rotation.
  if (!post) return;
  reconnectWorker_.Post([this] {
    PendingReconnect cause;
    {
      std::lock_guard lock(pendingMu_);
      // Holds a value whenever the task runs: a task is posted only when the slot goes from empty
      // to filled, and only the task empties it.
      cause = *reconnectQueued_;
      reconnectQueued_.reset();
    }
    if (auto reconnected = manager_->Reconnect(tasksCtx_); !reconnected && !givenUp(reconnected.error())) {
      logging::Error(
          "Failed to reconnect after server disconnect",
          {{"clientID", cause.id}, {"reasonCode", cause.reasonCode}, {"error", reconnected.error()}});
    }
  });
}

}  // namespace halvern::connection
