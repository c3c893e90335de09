#pragma once

#include <memory>

#include "util/error.h"

namespace halvern::platform {

// The name of the broker's Windows service, its event log source and its display name.
inline constexpr char kServiceName[] = "Halvern Broker";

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

}  // namespace halvern::platform
