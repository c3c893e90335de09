#pragma once

// The throw-away CA lives in the local-cloud kit, which the tests share with halvern-devcloud.
#include "kit/local_ca.h"
#include "support/peer_process.h"

namespace halvern::testing {

using TestCA = devkit::LocalCA;

}  // namespace halvern::testing
