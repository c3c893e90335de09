/*
 * Reads the computer's physical DNS host name from Windows, or gives nothing when the call fails.
 */
#include <windows.h>

#include "executor/name.h"

namespace halvern::executor {

std::optional<std::string> OSHostname() {
  char name[256] = {0};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, name, &size)) return std::nullopt;
  // On success size is the length without the terminating null.
  return std::string(name, size);
}

}  // namespace halvern::executor
