/*
 * Tells whether a process id belongs to a process that is still running.
 */
#include "platform/process_alive.h"

#include <windows.h>

namespace halvern::platform {

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A refused open still proves that the process exists, so it counts as alive.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace halvern::platform
