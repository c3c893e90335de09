#pragma once

#include <memory>

#include "platform/service_manager.h"
#include "util/clock.h"
#include "util/error.h"

namespace halvern::platform {

// The name of the broker's Windows service, its event log source and its display name.
inline constexpr char kServiceName[] = "Halvern Broker";
inline constexpr char kServiceDescription[] = "Halvern on-premise broker agent";

// The local service manager as the broker's own service sees it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual util::Status Install() = 0;
  virtual util::Status Remove() = 0;
  virtual util::Status Start() = 0;
  // Returns once the service has stopped, or with an error after a time limit.
  virtual util::Status Stop() = 0;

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
util::Status RemoveService(ServiceManager& manager);
util::Status StartService(ServiceManager& manager);
util::Status StopService(ServiceManager& manager, util::Clock& clock);

}  // namespace halvern::platform
