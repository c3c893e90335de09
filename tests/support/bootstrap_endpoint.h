#pragma once

// The bootstrap endpoint lives in the local-cloud kit, which the tests share with halvern-devcloud.
#include "kit/bootstrap_endpoint.h"
#include "support/https_server.h"

namespace halvern::testing {

using devkit::BootstrapEndpoint;
using devkit::BootstrapRecord;
using devkit::ConnectionTemplate;
using devkit::HeaderList;
using devkit::IssuedClient;

}  // namespace halvern::testing
