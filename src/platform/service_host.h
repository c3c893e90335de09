#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_status.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::platform {

// A control from the manager, with the status the service last reported.
struct ChangeRequest {
  std::uint32_t control = 0;
  ServiceStatus current;
};

// The manager's change requests on their way to the service; the manager's thread pushes, the
// service's thread takes them one at a time.
class ChangeRequestQueue {
 public:
  ChangeRequestQueue();
  void Push(const ChangeRequest& request);
  // The next request, waiting for one; nothing once wake has ended, which goes before a request
  // that is waiting.
  std::optional<ChangeRequest> Next(const util::Context& wake);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChangeRequest> requests;
  };
  // Shared with the wake-up call, which may still run as Next returns.
  std::shared_ptr<State> state_;
};

// Where the service sends its status reports.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// How the service ended: the exit code is a service-specific one or a Windows error code.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

// The service itself, as the dispatcher runs it.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Called once, on a thread of the dispatcher's, with the start arguments; runs until the
  // service has stopped.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ChangeRequestQueue& requests,
                              StatusReporter& status) = 0;
};

enum class EventType { Information, Warning, Error };

// An open event log source. Destroying it closes it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual util::Status Report(EventType type, std::uint32_t eventID, std::string_view message) = 0;
};

// The platform's service dispatcher and event log.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Opens the event log source of the name on the local machine.
  virtual util::Result<std::unique_ptr<EventSource>> OpenEventSource(std::string_view name) = 0;
  // Connects to the manager as the named service and runs the handler; returns once the service
  // has stopped.
  virtual util::Status RunDispatcher(std::string_view name, ServiceHandler& handler) = 0;
};

// Windows: the service control manager and the event log. Elsewhere both fail.
std::unique_ptr<ServiceHost> NewServiceHost();

}  // namespace halvern::platform
