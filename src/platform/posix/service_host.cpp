#include "platform/service_host.h"

namespace halvern::platform {
namespace {

constexpr char kUnsupported[] = "Windows services are not supported on this platform";

// systemd runs the broker as an ordinary foreground process; there is nothing to dispatch.
class UnsupportedServiceHost final : public ServiceHost {
 public:
  util::Result<std::unique_ptr<EventSource>> OpenEventSource(std::string_view /*name*/) override {
    return util::Fail(kUnsupported);
  }
  util::Status RunDispatcher(std::string_view /*name*/, ServiceHandler& /*handler*/) override {
    return util::Fail(kUnsupported);
  }
};

}  // namespace

std::unique_ptr<ServiceHost> NewServiceHost() { return std::make_unique<UnsupportedServiceHost>(); }

}  // namespace halvern::platform
