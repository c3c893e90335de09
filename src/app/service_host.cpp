#include "app/service_host.h"

#include <memory>

#include "app/service_handler.h"
#include "logging/logger.h"
#include "platform/service_control.h"

namespace halvern::app {

util::Status RunService(RunWithContext runWithContext, platform::ServiceHost& host, util::Clock& clock) {
  std::unique_ptr<platform::EventSource> elog;
  if (auto opened = host.OpenEventSource(platform::kServiceName)) {
    elog = std::move(*opened);
  } else {
    logging::Warn("Could not open Windows event log; using stderr only", {{"error", opened.error()}});
  }
  ServiceHandler handler(std::move(runWithContext), elog.get(), clock);
  return host.RunDispatcher(platform::kServiceName, handler);
}

util::Status RunService(RunWithContext runWithContext) {
  auto host = platform::NewServiceHost();
  return RunService(std::move(runWithContext), *host, util::SystemClock());
}

}  // namespace halvern::app
