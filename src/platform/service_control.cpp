#include "platform/service_control.h"

#include <fmt/format.h>

#include <chrono>

#include "logging/logger.h"
#include "platform/executable_path.h"

namespace halvern::platform {
namespace {

// How long "stop" waits for the service to reach the stopped state, and how often it asks: as long
// as the service manager lets the stop take (the drain of running requests, up to 120 s, and the
// close of the connections), telling the operator every so often that it still waits.
constexpr auto kStopWait = std::chrono::seconds(180);
constexpr auto kStopPoll = std::chrono::milliseconds(300);
constexpr auto kStopProgressEvery = std::chrono::seconds(10);

class ManagerServiceControl final : public ServiceControl {
 public:
  ManagerServiceControl(std::unique_ptr<ServiceManager> manager, util::Clock& clock)
      : manager_(std::move(manager)), clock_(clock) {}

  util::Status Install() override { return InstallService(*manager_); }
  util::Status Remove() override { return RemoveService(*manager_); }
  util::Status Start() override { return StartService(*manager_); }
  util::Status Stop() override { return StopService(*manager_, clock_); }
  util::Result<bool> IsWindowsService() override { return manager_->StartedByManager(); }

 private:
  std::unique_ptr<ServiceManager> manager_;
  util::Clock& clock_;
};

util::Result<std::unique_ptr<ServiceManagerConnection>> connect(ServiceManager& manager) {
  auto conn = manager.Connect();
  if (!conn) return util::Wrap("connect to service manager", conn.error());
  return conn;
}

util::Result<std::unique_ptr<ManagedService>> openService(ServiceManagerConnection& conn) {
  auto service = conn.Open(kServiceName);
  if (!service) return util::Wrap(fmt::format("open service {}", kServiceName), service.error());
  return service;
}

}  // namespace

util::Status InstallService(ServiceManager& manager) {
  auto exe = ExecutablePath();
  if (!exe) return util::Wrap("determine executable path", exe.error());
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  if ((*conn)->Open(kServiceName))
    return util::Fail(fmt::format("service {} already installed", kServiceName));

  const ServiceEntry entry{kServiceName, kServiceName, kServiceDescription, *exe};
  auto created = (*conn)->Create(entry);
  if (!created) return util::Wrap("create service", created.error());
  if (auto source = manager.InstallEventSource(kServiceName); !source) {
    logging::Warn("Could not install event log source", {{"error", source.error()}});
  }
  return {};
}

util::Status RemoveService(ServiceManager& manager) {
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  auto service = (*conn)->Open(kServiceName);
  if (!service) return util::Wrap(fmt::format("service {} not installed", kServiceName), service.error());
  // A running service is not stopped first: the manager lets the entry go once it has stopped.
  if (auto deleted = (*service)->Delete(); !deleted) return util::Wrap("delete service", deleted.error());
  if (auto source = manager.RemoveEventSource(kServiceName); !source) {
    logging::Warn("Could not remove event log source", {{"error", source.error()}});
  }
  return {};
}

util::Status StartService(ServiceManager& manager) {
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  auto service = openService(**conn);
  if (!service) return util::Fail(service.error());
  if (auto started = (*service)->Start(); !started) return util::Wrap("start service", started.error());
  return {};
}

util::Status StopService(ServiceManager& manager, util::Clock& clock) {
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  auto service = openService(**conn);
  if (!service) return util::Fail(service.error());
  auto state = (*service)->SendStop();
  if (!state) return util::Wrap("send stop control", state.error());

  const auto start = clock.Now();
  const auto deadline = start + kStopWait;
  auto nextProgress = start + kStopProgressEvery;
  const auto never = util::Context::Background();
  while (*state != ServiceState::Stopped) {
    if (clock.Now() > deadline) return util::Fail("timeout waiting for service to stop");
    if (clock.Now() >= nextProgress) {
      logging::Info(
          "Waiting for the service to stop; running requests are being drained",
          {{"waitedSeconds", std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count()}});
      nextProgress += kStopProgressEvery;
    }
    clock.SleepFor(never, kStopPoll);
    state = (*service)->Query();
    if (!state) return util::Wrap("query service", state.error());
  }
  return {};
}

std::unique_ptr<ServiceControl> NewServiceControl(std::unique_ptr<ServiceManager> manager,
                                                  util::Clock& clock) {
  return std::make_unique<ManagerServiceControl>(std::move(manager), clock);
}

std::unique_ptr<ServiceControl> NewServiceControl() {
  return NewServiceControl(NewServiceManager(), util::SystemClock());
}

}  // namespace halvern::platform
