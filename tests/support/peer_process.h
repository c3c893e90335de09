#pragma once

// The peer launchers live in the local-cloud kit, which the tests share with halvern-devcloud.
#include "kit/peer_process.h"

namespace halvern::testing {

using devkit::FreeLoopbackPort;
using devkit::PeerProcess;
using devkit::RunProgram;
using devkit::WaitForFileText;
using devkit::WaitForPort;

}  // namespace halvern::testing
