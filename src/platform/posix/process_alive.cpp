#include "platform/process_alive.h"

#include <signal.h>

#include <cerrno>

namespace halvern::platform {

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 checks only; a process of another user answers EPERM, which still means it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace halvern::platform
