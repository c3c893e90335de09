#include "httpclient/platform_roots.h"

namespace halvern::httpclient {

const std::vector<std::shared_ptr<X509>>& PlatformRoots() {
  static const std::vector<std::shared_ptr<X509>> kNone;
  return kNone;
}

}  // namespace halvern::httpclient
