#pragma once

#include <string_view>

#include "util/error.h"

namespace halvern::platform::win {

// Registers name as an event log source of the Application log (its own key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application); a key that exists already gets
// the right values again.
util::Status InstallEventSource(std::string_view name);
// Deletes that key.
util::Status RemoveEventSource(std::string_view name);

}  // namespace halvern::platform::win
