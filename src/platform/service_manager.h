#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/service_status.h"
#include "util/error.h"

namespace halvern::platform {

// The service entry as installed. Every entry runs alone in its own process, starts
// automatically with the system, runs under the manager's default account and is not restarted
// by the manager on its own; each platform states those in its own terms.
struct ServiceEntry {
  std::string name;
  std::string displayName;
  std::string description;
  // The program the manager runs, without arguments.
  std::filesystem::path executable;
};

// An open service. Destroying it closes it.
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  virtual util::Status Delete() = 0;
  // Starts it with no arguments and returns without waiting for it to run.
  virtual util::Status Start() = 0;
  // Sends the stop control; the answer carries the service's state.
  virtual util::Result<ServiceState> SendStop() = 0;
  virtual util::Result<ServiceState> Query() = 0;
};

// A connection to the local service manager. Destroying it disconnects.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  virtual util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name) = 0;
  virtual util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) = 0;
};

// The platform's service manager and event log registration.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual util::Result<std::unique_ptr<ServiceManagerConnection>> Connect() = 0;
  // Registers the event log source of the name; fails when it exists already.
  virtual util::Status InstallEventSource(std::string_view name) = 0;
  virtual util::Status RemoveEventSource(std::string_view name) = 0;
  // Whether the manager started this process as its service.
  virtual util::Result<bool> StartedByManager() = 0;
};

// Windows: the service control manager. Linux: systemd, through systemctl and the unit files in
// /etc/systemd/system (or the folder named by HALVERN_SYSTEMD_UNIT_DIR).
std::unique_ptr<ServiceManager> NewServiceManager();

}  // namespace halvern::platform
