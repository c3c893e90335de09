#include "app/service_handler.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logger.h"

namespace halvern::app {
namespace {

// How long a stopping service waits for the broker to shut down before it reports stopped anyway.
constexpr auto kRunnerStopWait = std::chrono::minutes(3);
constexpr std::uint32_t kEventID = 1;

platform::ServiceStatus report(platform::ServiceState state, std::uint32_t accepts = 0) {
  platform::ServiceStatus status;
  status.state = state;
  status.accepts = accepts;
  return status;
}

// The runner's result, handed from its task to the service's thread.
struct RunnerResult {
  std::mutex mu;
  std::optional<util::Status> status;
};

}  // namespace

void ServiceHandler::info(std::string_view message) {
  logging::Info(message);
  if (elog_ != nullptr) (void)elog_->Report(platform::EventType::Information, kEventID, message);
}

void ServiceHandler::warn(std::string_view message) {
  logging::Warn(message);
  if (elog_ != nullptr) (void)elog_->Report(platform::EventType::Warning, kEventID, message);
}

void ServiceHandler::error(std::string_view message) {
  logging::Error(message);
  if (elog_ != nullptr) (void)elog_->Report(platform::EventType::Error, kEventID, message);
}

platform::ServiceExit ServiceHandler::Execute(const std::vector<std::string>& /*args*/,
                                              platform::ChangeRequestQueue& requests,
                                              platform::StatusReporter& status) {
  using platform::ServiceState;
  status.Report(report(ServiceState::StartPending));
  info("HalvernBroker service starting");

  const auto ctx = util::Context::Background().WithCancel();
  // Ends when the runner has put its result down.
  const auto runnerDone = util::Context::Background().WithCancel();
  auto result = std::make_shared<RunnerResult>();
  std::thread runnerTask([runner = runner_, ctx, runnerDone, result] {
    util::Status s = runner(ctx);
    {
      std::lock_guard lock(result->mu);
      result->status = std::move(s);
    }
    runnerDone.Cancel();
  });

  status.Report(report(ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown));
  info("HalvernBroker service running");

  bool runnerEnded = false;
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
        error(fmt::format("HalvernBroker runner exited with error: {}", ended->error().Text()));
      }
      break;
    }
    if (request->control == platform::kControlInterrogate) {
      status.Report(request->current);
    } else if (request->control == platform::kControlStop || request->control == platform::kControlShutdown) {
      info(fmt::format("HalvernBroker service received control: {}", request->control));
      break;
    } else {
      warn(fmt::format("Unexpected service control request: {}", request->control));
    }
  }

  status.Report(report(ServiceState::StopPending));
  info("HalvernBroker service stopping");
  ctx.Cancel();

  bool runnerStopped = runnerEnded || !clock_.SleepFor(runnerDone, kRunnerStopWait) || runnerDone.Done();
  if (runnerStopped) {
    runnerTask.join();
  } else {
    warn("HalvernBroker runner did not stop within 3 minutes");
    // The process ends once the service has stopped; the task owns all it touches.
    runnerTask.detach();
  }

  status.Report(report(ServiceState::Stopped));
  info("HalvernBroker service stopped");
  return {.serviceSpecific = false, .exitCode = 0};
}

}  // namespace halvern::app
