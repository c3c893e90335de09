#pragma once

#include "model/resource_action.h"

namespace halvern::model {

// The answers of a catalogue without resource_types: scripts are downloaded in whatever version
// the request names, and on Windows run under PowerShell with the extension ps1.
ResourceAction DefaultPermissionActionV1();
ResourceAction DefaultPermissionActionV2();
ResourceAction DefaultSingleActionV2();

}  // namespace halvern::model
