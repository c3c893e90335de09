#pragma once

#include <cstdint>

namespace halvern::platform {

// A service's state as the service manager knows it; the values are the Windows numbering.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Controls the manager sends to a running service (Windows numbering).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Sent before the system shuts down, to services that accept it; the system then waits for them
// for the shut-down time limit of their entry instead of a few seconds.
inline constexpr std::uint32_t kControlPreshutdown = 0xF;

// Bits of ServiceStatus::accepts: which controls the service takes at the moment.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// One status report to the manager.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t accepts = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;

  bool operator==(const ServiceStatus&) const = default;
};

}  // namespace halvern::platform
