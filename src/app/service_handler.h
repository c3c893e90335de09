#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "app/service_host.h"
#include "platform/service_host.h"
#include "util/clock.h"

namespace halvern::app {

// The broker as a service: reports its states to the manager, runs the broker beside the
// manager's controls and stops it on stop or shut-down. Its progress goes to the broker's log and,
// when a source is open, to the event log (its warnings and errors through the logger, which
// RunService tees into the event log).
class ServiceHandler final : public platform::ServiceHandler {
 public:
  ServiceHandler(RunWithContext runner, platform::EventSource* elog, util::Clock& clock,
                 StuckRunner whenStuck = StuckRunner::EndProcess)
      : runner_(std::move(runner)), elog_(elog), clock_(clock), whenStuck_(whenStuck) {}
  // Joins a runner that outlived the stop (only when it was kept).
  ~ServiceHandler() override;
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  platform::ServiceExit Execute(const std::vector<std::string>& args, platform::ChangeRequestQueue& requests,
                                platform::StatusReporter& status) override;

 private:
  void info(std::string_view message);
  void warn(std::string_view message);
  void error(std::string_view message);

  RunWithContext runner_;
  platform::EventSource* elog_;
  util::Clock& clock_;
  const StuckRunner whenStuck_;
  std::thread stuckRunner_;
};

}  // namespace halvern::app
