#include "platform/service_control.h"

namespace halvern::platform {
namespace {

constexpr char kUnsupported[] = "Windows services are not supported on this platform";

// There is no service manager here: the broker runs in the foreground only.
class PosixServiceControl final : public ServiceControl {
 public:
  util::Status Install() override { return util::Fail(kUnsupported); }
  util::Status Remove() override { return util::Fail(kUnsupported); }
  util::Status Start() override { return util::Fail(kUnsupported); }
  util::Status Stop() override { return util::Fail(kUnsupported); }
  util::Result<bool> IsWindowsService() override { return false; }
};

}  // namespace

std::unique_ptr<ServiceControl> NewServiceControl() { return std::make_unique<PosixServiceControl>(); }

}  // namespace halvern::platform
