#pragma once

#include <chrono>
#include <functional>

#include "connection/manager.h"
#include "httpclient/client.h"
#include "pipeline/request_tracker.h"
#include "platform/service_notifier.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::app {

// How often expired entries leave the request tracker once the broker is connected.
inline constexpr std::chrono::seconds kTrackerSweepInterval{300};
// How often the running broker clears stale scan outputs from its cache.
inline constexpr std::chrono::hours kDailyCleanupInterval{24};

// Brings the broker up: the first connection, then the tracker sweep until cancellation.
struct Startup {
  connection::ConnectionManager& connectionManager;
  pipeline::RequestTracker& requestTracker;
  util::Clock& clock;
  // Told once the first client is connected and subscribed (may be absent).
  platform::ServiceNotifier* notifier = nullptr;
  // Run once a day while the broker runs (may be absent): the cache's stale scan outputs.
  std::function<void()> dailyCleanup;

  // Blocks while the broker runs; the error when the first connection cannot be made, success
  // once ctx is cancelled.
  util::Status Start(const util::Context& ctx) const;
};

// Takes the broker down.
struct Shutdown {
  connection::ConnectionManager& connectionManager;
  const httpclient::Client* httpClient = nullptr;  // may be absent
  platform::ServiceNotifier* notifier = nullptr;   // told first; may be absent
  // Runs right after the connection manager has shut down: what must end once no client is left
  // (the lifecycle handler's tasks, leftovers of interrupted downloads). May be empty.
  std::function<void()> afterManager{};

  // Returns once the connection manager has shut down. lastTasks runs after the manager's
  // shutdown and before the final record: what may still log ends there.
  void Stop(const std::function<void()>& lastTasks = {}) const;
};

// Runs the broker until it is told to stop, then stops it in order. No thread it starts outlives
// the call.
class Runner {
 public:
  Runner(const Startup& startup, const Shutdown& shutdown) : startup_(startup), shutdown_(shutdown) {}

  // In the foreground: the first interrupt or terminate signal stops the broker; later ones are
  // ignored, so that the stop runs to its end.
  util::Status Run() const;
  // Until ctx is cancelled or the first connection fails. Calls Stop exactly once.
  util::Status RunWithContext(const util::Context& ctx) const;

 private:
  const Startup& startup_;
  const Shutdown& shutdown_;
};

}  // namespace halvern::app
