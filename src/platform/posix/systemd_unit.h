#pragma once

#include <string>
#include <string_view>

#include "platform/service_manager.h"
#include "util/error.h"

namespace halvern::platform {

// The unit name of a service: lower case, blanks as dashes ("halvern-broker.service").
std::string UnitName(std::string_view serviceName);

// The unit file that runs the entry's executable as a notify service from its own folder, enabled
// for the multi-user target. Fails for a path that a unit file cannot hold (a line break).
util::Result<std::string> UnitFileText(const ServiceEntry& entry);

}  // namespace halvern::platform
