/*
 * Carries out the install, remove, start and stop commands against a service manager passed in as
 * an interface. Each command makes its own connection, opens or creates the service entry through
 * it, and releases both on return, so no state carries over between commands. Stop and remove
 * share one polling loop that waits for the stopped state and keeps the operator informed. Errors
 * are wrapped with the step that failed and returned, while trouble with the event log source or
 * the configuration folder is only logged.
 */
#include "platform/service_control.h"

#include <fmt/format.h>

#include <chrono>

#include "logging/logger.h"
#include "platform/executable_path.h"
#include "platform/private_directory.h"
#include "util/utf8_path.h"

namespace halvern::platform {
namespace {

// How often "stop" asks whether the service has stopped, when it first tells the operator that
// the stop takes a while, and how often it tells again.
constexpr auto kStopPoll = std::chrono::milliseconds(300);
constexpr auto kFirstProgress = std::chrono::seconds(3);
constexpr auto kProgressEvery = std::chrono::seconds(15);

// Binds the free command functions to one manager, which it owns, and to a clock that it only
// borrows and that must outlive it.
class ManagerServiceControl final : public ServiceControl {
 public:
  ManagerServiceControl(std::unique_ptr<ServiceManager> manager, util::Clock& clock)
      : manager_(std::move(manager)), clock_(clock) {}

  util::Status Install() override { return InstallService(*manager_); }
  util::Status Remove(const Progress& progress) override {
    return RemoveService(*manager_, clock_, progress);
  }
  util::Status Start() override { return StartService(*manager_); }
  util::Status Stop(const Progress& progress) override { return StopService(*manager_, clock_, progress); }
  util::Result<bool> IsWindowsService() override { return manager_->StartedByManager(); }

 private:
  std::unique_ptr<ServiceManager> manager_;
  util::Clock& clock_;
};

util::Result<std::unique_ptr<ServiceManagerConnection>> connect(ServiceManager& manager,
                                                                bool forCreate = false) {
  auto conn = manager.Connect(forCreate);
  if (!conn) return util::Wrap("connect to service manager", conn.error());
  return conn;
}

util::Result<std::unique_ptr<ManagedService>> openService(ServiceManagerConnection& conn) {
  auto service = conn.Open(kServiceName, ServiceAccess::StartStop);
  if (!service) return util::Wrap(fmt::format("open service {}", kServiceName), service.error());
  return service;
}

// Until the service is stopped, at most kServiceStopWait; the operator hears of a stop that takes
// a while, since the requests in flight are finished first.
util::Status waitStopped(ManagedService& service, ServiceState state, util::Clock& clock,
                         const Progress& progress) {
  // All times count from here on the steady clock, so a change of the system time neither shortens
  // nor extends the wait. The deadline lies 210 s ahead: the 180 s stop limit plus 30 s.
  const auto begin = clock.SteadyNow();
  const auto deadline = begin + kServiceStopWait;
  auto nextProgress = begin + kFirstProgress;
  const auto never = util::Context::Background();
  // The state passed in is tested first, so a service that is already stopped returns without a
  // sleep or a query. A stop seen by the last query also counts, even if the deadline has passed
  // meanwhile.
  while (state != ServiceState::Stopped) {
    const auto now = clock.SteadyNow();
    if (now > deadline) return util::Fail("timeout waiting for service to stop");
    if (progress && now >= nextProgress) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - begin);
      progress(
          fmt::format("Waiting for service \"{}\" to stop: {} s so far, at most {} s while it finishes "
                      "the requests in flight.",
                      kServiceName, waited.count(), kServiceStopWait.count()));
      // Advancing from the planned time rather than from now keeps the polling delay from adding
      // up: lines fall due at 3, 18 and 33 s.
      nextProgress += kProgressEvery;
    }
    // The context is never cancelled, so only a stop, a failed query or the deadline ends the
    // wait.
    clock.SleepFor(never, kStopPoll);
    auto queried = service.Query();
    if (!queried) return util::Wrap("query service", queried.error());
    state = *queried;
  }
  return {};
}

}  // namespace

util::Status InstallService(ServiceManager& manager) {
  auto exe = ExecutablePath();
  if (!exe) return util::Wrap("determine executable path", exe.error());
  auto conn = connect(manager, /*forCreate=*/true);
  if (!conn) return util::Fail(conn.error());
  // Opening serves purely as a test for existence, so query access is enough and the handle is
  // dropped at once.
  if ((*conn)->Open(kServiceName, ServiceAccess::Query))
    return util::Fail(fmt::format("service {} already installed", kServiceName));

  // Failures are followed by restarts after 5, 10 and then 60 s, the last delay repeating, until
  // 24 hours without a failure reset the count.
  const ServiceEntry entry{.name = kServiceName,
                           .displayName = kServiceName,
                           .description = kServiceDescription,
                           .executable = *exe,
                           .restartDelays = {std::begin(kRestartDelays), std::end(kRestartDelays)},
                           .failureResetAfter = kFailureResetAfter,
                           .shutdownTimeLimit = kServiceStopWait};
  auto created = (*conn)->Create(entry);
  if (!created) return util::Wrap("create service", created.error());
  // From here on the service exists, so later failures are logged and the install still succeeds.
  if (auto source = manager.InstallEventSource(kServiceName); !source) {
    logging::Warn("Could not install event log source", {{"error", source.error()}});
  }
  // The configuration can hold the token: a folder made here is for administrators only.
  const auto configDir = exe->parent_path() / "config";
  // A folder that existed already gives false and is passed over silently, with its permissions
  // unchanged.
  if (auto made = CreatePrivateDirectory(configDir); !made) {
    logging::Warn("Could not create the configuration folder", {{"error", made.error()}});
  } else if (*made) {
    logging::Info("Created the configuration folder, readable by administrators only",
                  {{"path", util::ToUtf8(configDir)}});
  }
  return {};
}

util::Status RemoveService(ServiceManager& manager, util::Clock& clock, const Progress& progress) {
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  // This one handle serves the query, the stop and the deletion, so the access asked for must
  // cover all three.
  auto service = (*conn)->Open(kServiceName, ServiceAccess::Remove);
  if (!service) return util::Wrap(fmt::format("service {} not installed", kServiceName), service.error());
  // A running service is stopped first: deleted while it runs, the entry would linger, marked for
  // deletion, and block a new install until the service happened to stop.
  auto state = (*service)->Query();
  if (!state) return util::Wrap("query service", state.error());
  if (*state != ServiceState::Stopped) {
    if (progress) progress(fmt::format("Stopping service \"{}\" before removing it.", kServiceName));
    // With a stop already pending no second control is sent, and the queried state goes into the
    // wait as it is. Otherwise the answer to the stop control replaces it, which is why the check
    // below follows both cases.
    if (*state != ServiceState::StopPending) state = (*service)->SendStop();
    if (!state) return util::Wrap("send stop control", state.error());
    // A timeout or failed query returns before the deletion, so the entry stays and the command
    // can be run again.
    if (auto stopped = waitStopped(**service, *state, clock, progress); !stopped) return stopped;
  }
  if (auto deleted = (*service)->Delete(); !deleted) return util::Wrap("delete service", deleted.error());
  // The entry is already deleted at this point, so a leftover event source is worth a warning but
  // does not fail the removal.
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

util::Status StopService(ServiceManager& manager, util::Clock& clock, const Progress& progress) {
  auto conn = connect(manager);
  if (!conn) return util::Fail(conn.error());
  auto service = openService(**conn);
  if (!service) return util::Fail(service.error());
  // The state in this answer starts the wait, which saves a separate query.
  auto state = (*service)->SendStop();
  if (!state) return util::Wrap("send stop control", state.error());
  return waitStopped(**service, *state, clock, progress);
}

std::unique_ptr<ServiceControl> NewServiceControl(std::unique_ptr<ServiceManager> manager,
                                                  util::Clock& clock) {
  return std::make_unique<ManagerServiceControl>(std::move(manager), clock);
}

std::unique_ptr<ServiceControl> NewServiceControl() {
  return NewServiceControl(NewServiceManager(), util::SystemClock());
}

}  // namespace halvern::platform
