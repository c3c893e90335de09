#include "app/service_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logger.h"
#include "platform/service_control.h"
#include "util/thread_name.h"

namespace halvern::app {
namespace {

constexpr std::uint32_t kEventID = 1;
// While the broker stops, the manager hears of progress this often, and is told to expect the
// next word within the wait hint; silence beyond it would look like a hung service.
constexpr auto kStopReportEvery = std::chrono::seconds(5);
constexpr auto kWaitHint = std::chrono::seconds(15);
// The exit code of a broker that ended with an error by itself (a start-up that failed, a first
// connection that never came): a service-specific one, which the recovery actions treat as a
// failure.
constexpr std::uint32_t kRunnerFailedExitCode = 1;

platform::ServiceStatus report(platform::ServiceState state, std::uint32_t accepts = 0,
                               std::uint32_t checkPoint = 0) {
  platform::ServiceStatus status;
  status.state = state;
  status.accepts = accepts;
  if (state == platform::ServiceState::StartPending || state == platform::ServiceState::StopPending) {
    status.checkPoint = checkPoint;
    status.waitHint = static_cast<std::uint32_t>(std::chrono::milliseconds(kWaitHint).count());
  }
  return status;
}

// The runner's result, handed from its task to the service's thread.
struct RunnerResult {
  std::mutex mu;
  std::optional<util::Status> status;
};

}  // namespace

ServiceHandler::~ServiceHandler() {
  if (stuckRunner_.joinable()) stuckRunner_.join();
}

void ServiceHandler::info(std::string_view message) {
  logging::Info(message);
  if (elog_ != nullptr) (void)elog_->Report(platform::EventType::Information, kEventID, message);
}

// Warnings and errors reach the event log through the logger, as every other one does under the
// service manager.
void ServiceHandler::warn(std::string_view message) { logging::Warn(message); }

void ServiceHandler::error(std::string_view message) { logging::Error(message); }

platform::ServiceExit ServiceHandler::Execute(const std::vector<std::string>& /*args*/,
                                              platform::ChangeRequestQueue& requests,
                                              platform::StatusReporter& status) {
  using platform::ServiceState;
  status.Report(report(ServiceState::StartPending, 0, 1));
  info("HalvernBroker service starting");

  const auto ctx = util::Context::Background().WithCancel();
  // Ends when the runner has put its result down.
  const auto runnerDone = util::Context::Background().WithCancel();
  auto result = std::make_shared<RunnerResult>();
  std::thread runnerTask([runner = runner_, ctx, runnerDone, result] {
    util::NameThisThread("service-run");
    util::Status s = runner(ctx);
    {
      std::lock_guard lock(result->mu);
      result->status = std::move(s);
    }
    runnerDone.Cancel();
  });

  status.Report(report(ServiceState::Running,
                       platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPreshutdown));
  info("HalvernBroker service running");

  bool runnerEnded = false;
  bool runnerFailed = false;
  while (!runnerEnded) {
    auto request = requests.Next(runnerDone);
    if (!request) {
      runnerEnded = true;
      std::optional<util::Status> ended;
      {
        std::lock_guard lock(result->mu);
        ended = result->status;
      }
      if (ended.has_value() && !ended->has_value()) {
        runnerFailed = true;
        error(fmt::format("HalvernBroker runner exited with error: {}", ended->error().Text()));
      }
      break;
    }
    if (request->control == platform::kControlInterrogate) {
      status.Report(request->current);
    } else if (request->control == platform::kControlStop || request->control == platform::kControlShutdown ||
               request->control == platform::kControlPreshutdown) {
      info(fmt::format("HalvernBroker service received control: {}", request->control));
      break;
    } else {
      warn(fmt::format("Unexpected service control request: {}", request->control));
    }
  }

  std::uint32_t checkPoint = 1;
  status.Report(report(ServiceState::StopPending, 0, checkPoint));
  info("HalvernBroker service stopping");
  ctx.Cancel();

  // The broker finishes the requests in flight first; each step of the wait is progress.
  const auto deadline = clock_.SteadyNow() + platform::kBrokerStopLimit;
  while (!runnerEnded && !runnerDone.Done()) {
    const auto left = deadline - clock_.SteadyNow();
    if (left <= util::Clock::Duration::zero()) break;
    if (!clock_.SleepFor(runnerDone, std::min<util::Clock::Duration>(left, kStopReportEvery))) break;
    if (runnerDone.Done()) break;
    status.Report(report(ServiceState::StopPending, 0, ++checkPoint));
  }
  const bool stuck = !runnerEnded && !runnerDone.Done();
  if (stuck) {
    warn("HalvernBroker runner did not stop within 3 minutes");
    stuckRunner_ = std::move(runnerTask);
  } else {
    runnerTask.join();
  }

  status.Report(report(ServiceState::Stopped));
  info("HalvernBroker service stopped");
  const platform::ServiceExit exit =
      runnerFailed ? platform::ServiceExit{.serviceSpecific = true, .exitCode = kRunnerFailedExitCode}
                   : platform::ServiceExit{.serviceSpecific = false, .exitCode = 0};
  if (stuck && whenStuck_ == StuckRunner::EndProcess) {
    // The service has reported stopped; waiting on would keep a process the manager counts as
    // gone, so it ends here, with the runner.
    (void)logging::Flush(std::chrono::seconds(2));
    std::_Exit(static_cast<int>(exit.exitCode));
  }
  return exit;
}

}  // namespace halvern::app
