#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/service_manager.h"
#include "util/clock.h"
#include "util/error.h"

namespace halvern::platform {

// The name of the broker's Windows service, its event log source and its display name.
inline constexpr char kServiceName[] = "Halvern Broker";
inline constexpr char kServiceDescription[] = "Halvern on-premise broker agent";

// How long the broker may take to stop once asked: the requests in flight drain for up to two
// minutes, then every client closes. The service host reports the service stopped after this at
// the latest, so "stop", "uninstall" and the system's shut-down wait a little longer.
inline constexpr std::chrono::seconds kBrokerStopLimit{180};
inline constexpr std::chrono::seconds kServiceStopWait = kBrokerStopLimit + std::chrono::seconds(30);

// Restarts after an unclean end, and when the count of failures starts over.
inline constexpr std::chrono::seconds kRestartDelays[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                          std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kFailureResetAfter = std::chrono::hours(24);

// Lines for the operator while a command waits.
using Progress = std::function<void(std::string_view)>;

// The local service manager as the broker's own service sees it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual util::Status Install() = 0;
  // Stops a running service first, telling progress as Stop does.
  virtual util::Status Remove(const Progress& progress) = 0;
  virtual util::Status Start() = 0;
  // Returns once the service has stopped, or with an error after kServiceStopWait; tells the
  // operator when the stop takes a while.
  virtual util::Status Stop(const Progress& progress) = 0;

  // Whether the service manager started this process; false on platforms without one.
  virtual util::Result<bool> IsWindowsService() = 0;
};

// The service manager of this platform.
std::unique_ptr<ServiceControl> NewServiceControl();
// The same over a given manager; the stop waits on the clock.
std::unique_ptr<ServiceControl> NewServiceControl(std::unique_ptr<ServiceManager> manager,
                                                  util::Clock& clock);

// The four commands. Their errors are the texts printed after "install failed: " and the like.
util::Status InstallService(ServiceManager& manager);
util::Status RemoveService(ServiceManager& manager, util::Clock& clock, const Progress& progress = {});
util::Status StartService(ServiceManager& manager);
util::Status StopService(ServiceManager& manager, util::Clock& clock, const Progress& progress = {});

}  // namespace halvern::platform
