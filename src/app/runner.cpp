#include "app/runner.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "logging/status_board.h"
#include "platform/stop_signals.h"
#include "util/thread_name.h"

namespace halvern::app {
namespace {

// The longest the report of a finished start waits for its records to reach the log outputs.
constexpr std::chrono::seconds kStartRecordsFlush{1};

}  // namespace

util::Status Startup::Start(const util::Context& ctx) const {
  logging::Info("Starting Halvern server access broker....");
  if (auto connected = connectionManager.RetryConnect(ctx); !connected) {
    // Ended by the stop: not a failure, and the stop's records are the last ones.
    if (!ctx.Done())
      logging::Error("Exception encountered during broker startup", {{"error", connected.error()}});
    return connected;
  }
  if (notifier != nullptr) {
    // The start's records are out before the service manager hears of it, so that whoever looks
    // at the log then finds them; a stalled output delays the report a moment at most.
    logging::Flush(kStartRecordsFlush);
    notifier->Ready();
  }
  // The first sweep comes one interval after the first connection, never before.
  util::Clock::Duration sinceCleanup{0};
  while (clock.SleepFor(ctx, kTrackerSweepInterval)) {
    requestTracker.ClearExpired();
    sinceCleanup += kTrackerSweepInterval;
    if (dailyCleanup && sinceCleanup >= kDailyCleanupInterval) {
      dailyCleanup();
      sinceCleanup = {};
    }
  }
  return {};
}

void Shutdown::Stop(const std::function<void()>& lastTasks) const {
  if (notifier != nullptr) notifier->Stopping();
  logging::status::Stopping();
  logging::Info("Server access broker shutdown initiated...");
  connectionManager.Shutdown();
  if (lastTasks) lastTasks();
  if (afterManager) afterManager();
  if (httpClient != nullptr) httpClient->CloseIdleConnections();
  logging::Info("Server access broker shutdown successful.");
  logging::status::Stopped();
}

util::Status Runner::RunWithContext(const util::Context& ctx) const {
  // The start-up task's result, which the task never blocks on, or the cancellation.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Status> started;
  bool cancelled = false;
  auto registration = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::jthread startTask([&, ctx] {
    util::NameThisThread("start-up");
    auto status = startup_.Start(ctx);
    std::lock_guard lock(mu);
    started = std::move(status);
    cv.notify_all();
  });

  std::optional<util::Status> result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.has_value() || cancelled; });
    // A start-up error that only echoes the cancellation is not a failure: a stop signal during
    // the first connection attempts ends the run without error, whichever was seen first.
    if (started && !ctx.Done()) result = started;
  }
  // The start-up task sees the cancellation (or the shutdown flag) by itself and ends within
  // moments. A client it was making when the stop came logs until it is closed: that ends before
  // the final record.
  const auto endStartUp = [&startTask] { startTask.join(); };
  if (result && !*result) {
    logging::Error("Broker startup failed", {{"error", result->error()}});
    shutdown_.Stop(endStartUp);
    return *result;
  }
  shutdown_.Stop(endStartUp);
  return {};
}

util::Status Runner::Run() const {
  platform::SubscribeStopSignals();
  const util::Context ctx = util::Context::Background().WithCancel();
  std::jthread watcher([ctx] {
    util::NameThisThread("signals");
    if (auto signal = platform::WaitStopSignal(ctx)) {
      logging::Info("Received signal, initiating shutdown",
                    {{"signal", logging::Rendered{platform::SignalName(*signal), std::to_string(*signal)}}});
      ctx.Cancel();
    }
  });
  auto result = RunWithContext(ctx);
  ctx.Cancel();
  return result;
}

}  // namespace halvern::app
