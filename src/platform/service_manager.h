#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_status.h"
#include "util/error.h"

namespace halvern::platform {

// The service entry as installed. Every entry runs alone in its own process, starts
// automatically with the system and runs under the manager's default account; each platform
// states those in its own terms.
struct ServiceEntry {
  std::string name;
  std::string displayName;
  std::string description;
  // The program the manager runs, without arguments.
  std::filesystem::path executable;
  // After an unclean end (a crash, or an exit that reports a failure) the manager starts the
  // service again after these delays, the last one repeating; the count of failures starts over
  // after failureResetAfter without one.
  std::vector<std::chrono::seconds> restartDelays{};
  std::chrono::seconds failureResetAfter{0};
  // How long the service may take to stop when the system shuts down.
  std::chrono::seconds shutdownTimeLimit{0};
};

// What a command does with an open service. Each platform asks only for the rights that takes, so
// that an operator who may start and stop the service, but not change it, can do so.
enum class ServiceAccess {
  Query,      // whether it exists, and its state
  StartStop,  // start, stop, query
  Remove,     // stop, query, delete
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
  virtual util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name, ServiceAccess access) = 0;
  virtual util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) = 0;
};

// The platform's service manager and event log registration.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // A connection that can create services when forCreate is set, else only open them.
  virtual util::Result<std::unique_ptr<ServiceManagerConnection>> Connect(bool forCreate) = 0;
  // Registers the event log source of the name, or repairs a registration left behind.
  virtual util::Status InstallEventSource(std::string_view name) = 0;
  virtual util::Status RemoveEventSource(std::string_view name) = 0;
  // Whether the manager started this process as its service.
  virtual util::Result<bool> StartedByManager() = 0;
};

// Windows: the service control manager. Linux: systemd, through systemctl and the unit files in
// /etc/systemd/system (or the folder named by HALVERN_SYSTEMD_UNIT_DIR).
std::unique_ptr<ServiceManager> NewServiceManager();

}  // namespace halvern::platform
