#include "platform/service_notifier.h"

namespace halvern::platform {
namespace {

// The service host reports to the Windows service manager itself.
class NoNotifier final : public ServiceNotifier {
 public:
  void Ready() override {}
  void Stopping() override {}
};

}  // namespace

std::unique_ptr<ServiceNotifier> NewServiceNotifier(util::Clock& /*clock*/) {
  return std::make_unique<NoNotifier>();
}

}  // namespace halvern::platform
