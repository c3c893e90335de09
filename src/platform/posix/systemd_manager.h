#pragma once

#include <filesystem>
#include <memory>

#include "platform/service_manager.h"

namespace halvern::platform {

// Where unit files go unless HALVERN_SYSTEMD_UNIT_DIR names another folder.
inline constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
inline constexpr char kUnitDirVariable[] = "HALVERN_SYSTEMD_UNIT_DIR";

// systemd as the service manager: the service is a unit file in unitDir, and everything else goes
// through the systemctl found on PATH. There is no event log source to register (the journal
// takes every program's output), and the broker never runs as a Windows service here.
std::unique_ptr<ServiceManager> NewSystemdManager(std::filesystem::path unitDir);

}  // namespace halvern::platform
