// The runner's order of start and stop, in virtual time, with a connection manager that the test
// scripts. The real manager and the real signals are covered by the end-to-end tests.
#include "app/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "platform/stop_signals.h"
#include "support/log_capture.h"
#include "util/fake_clock.h"

namespace halvern::app {
namespace {

using halvern::testing::LogCapture;
using namespace std::chrono_literals;

// RetryConnect connects at once, fails, or waits until ctx ends or Shutdown is called.
class ScriptedManager : public connection::ConnectionManager {
 public:
  enum class Mode { Connect, Fail, Hang };
  explicit ScriptedManager(Mode mode) : mode_(mode) {}

  util::Status RetryConnect(const util::Context& ctx) override {
    switch (mode_) {
      case Mode::Connect:
        return {};
      case Mode::Fail:
        return util::Fail(util::Error("bootstrap refused"));
      case Mode::Hang:
        break;
    }
    const auto shutdownOrCtx = ctx.WithCancel();
    {
      std::lock_guard lock(mu_);
      hanging_ = shutdownOrCtx;
    }
    shutdownOrCtx.Wait();
    return util::Fail(ctx.Err().value_or(util::Error("shutting down")));
  }
  void Shutdown() override {
    ++shutdowns;
    std::lock_guard lock(mu_);
    if (hanging_) hanging_->Cancel();
  }

  std::atomic<int> shutdowns{0};

 private:
  const Mode mode_;
  std::mutex mu_;
  std::optional<util::Context> hanging_;
};

class CountingNotifier : public platform::ServiceNotifier {
 public:
  void Ready() override { ++ready; }
  void Stopping() override { ++stopping; }
  std::atomic<int> ready{0};
  std::atomic<int> stopping{0};
};

struct RunnerFixture {
  explicit RunnerFixture(ScriptedManager::Mode mode) : manager(mode) {}

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) out.push_back(r.message);
    return out;
  }

  LogCapture logs;
  util::FakeClock clock;
  ScriptedManager manager;
  pipeline::RequestTracker tracker{clock};
  CountingNotifier notifier;
  std::atomic<int> afterManager{0};
  Startup startup{.connectionManager = manager,
                  .requestTracker = tracker,
                  .clock = clock,
                  .notifier = &notifier,
                  .dailyCleanup = {}};
  Shutdown shutdown{
      .connectionManager = manager, .notifier = &notifier, .afterManager = [this] { ++afterManager; }};
  Runner runner{startup, shutdown};
};

TEST(RunnerTest, AStartUpFailureStopsOnceAndReturnsTheManagersError) {
  RunnerFixture f(ScriptedManager::Mode::Fail);
  auto result = f.runner.RunWithContext(util::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "bootstrap refused");
  EXPECT_EQ(f.manager.shutdowns, 1);
  EXPECT_EQ(f.afterManager, 1);
  EXPECT_EQ(f.notifier.ready, 0);
  EXPECT_EQ(f.notifier.stopping, 1);
  EXPECT_EQ(f.Messages(),
            (std::vector<std::string>{"Starting Halvern server access broker....",
                                      "Exception encountered during broker startup", "Broker startup failed",
                                      "Server access broker shutdown initiated...",
                                      "Server access broker shutdown successful."}));
}

TEST(RunnerTest, CancellingWhileConnectingStopsWithoutError) {
  RunnerFixture f(ScriptedManager::Mode::Hang);
  const auto ctx = util::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return f.runner.RunWithContext(ctx); });
  // Stopped while connecting, once the start-up has begun.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!f.logs.Find("Starting Halvern server access broker....") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  auto result = run.get();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_EQ(f.manager.shutdowns, 1);
  EXPECT_EQ(f.notifier.ready, 0);
  // A stop is no failure, and its record is the last one.
  for (const auto& r : f.logs.Records()) EXPECT_LT(r.level, logging::Level::Error) << r.message;
  EXPECT_EQ(f.Messages().back(), "Server access broker shutdown successful.");
}

TEST(RunnerTest, TheTrackerIsSweptEveryIntervalOnlyOnceConnected) {
  RunnerFixture f(ScriptedManager::Mode::Connect);
  const auto ctx = util::Context::Background().WithCancel();
  // An entry that expires one second in: still there until the first sweep, 300 s in.
  f.tracker.Begin("m1", f.clock.SteadyNow() + 1s);
  f.tracker.Answered("m1", std::nullopt);
  auto run = std::async(std::launch::async, [&] { return f.runner.RunWithContext(ctx); });
  f.clock.WaitForSleepers(1);
  EXPECT_EQ(f.notifier.ready, 1);
  f.clock.Advance(kTrackerSweepInterval - 1s);
  EXPECT_EQ(f.tracker.Size(), 1U);
  f.clock.Advance(1s);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (f.tracker.Size() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.tracker.Size(), 0U);

  ctx.Cancel();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(f.manager.shutdowns, 1);
}

// Kept scan outputs are cleared once a day while the broker runs, not at every tracker sweep.
TEST(RunnerTest, TheDailyCleanupRunsOnceADay) {
  RunnerFixture f(ScriptedManager::Mode::Connect);
  std::atomic<int> cleanups{0};
  f.startup.dailyCleanup = [&] { ++cleanups; };
  const auto ctx = util::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return f.runner.RunWithContext(ctx); });
  const int sweepsADay = static_cast<int>(kDailyCleanupInterval / kTrackerSweepInterval);
  for (int sweep = 1; sweep <= 2 * sweepsADay; ++sweep) {
    // An entry that the sweep clears tells when it has run; the next sleep, that the round is over.
    const std::string id = "m" + std::to_string(sweep);
    f.tracker.Begin(id, f.clock.SteadyNow() + 1s);
    f.tracker.Answered(id, std::nullopt);
    f.clock.WaitForSleepers(1);
    f.clock.Advance(kTrackerSweepInterval);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (f.tracker.Size() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    f.clock.WaitForSleepers(1);
    ASSERT_EQ(cleanups, sweep / sweepsADay) << "after sweep " << sweep;
  }
  ctx.Cancel();
  EXPECT_TRUE(run.get());
}

TEST(StopSignalsTest, TheFirstSignalIsDeliveredAndTheProcessLivesOn) {
  platform::SubscribeStopSignals();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  auto signal = platform::WaitStopSignal(util::Context::Background().WithTimeout(10s));
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(*signal, platform::kSignalTerminate);
  EXPECT_EQ(platform::SignalName(*signal), "terminated");
  EXPECT_EQ(platform::SignalName(platform::kSignalInterrupt), "interrupt");

  // Nothing pending: the wait ends with its context.
  const auto ctx = util::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return platform::WaitStopSignal(ctx); });
  ctx.Cancel();
  EXPECT_FALSE(waiting.get().has_value());
}

}  // namespace
}  // namespace halvern::app
