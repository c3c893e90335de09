#pragma once

// The HTTPS server lives in the local-cloud kit, which the tests share with halvern-devcloud.
#include "kit/https_server.h"
#include "support/test_ca.h"

namespace halvern::testing {

using devkit::HttpsServer;

}  // namespace halvern::testing
