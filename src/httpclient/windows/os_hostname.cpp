/*
 * Asks Windows for the computer's physical DNS host name; a failed call gives nullopt.
 */
#include <windows.h>

#include "httpclient/name.h"

namespace halvern::httpclient {

std::optional<std::string> OSHostname() {
  char name[256] = {0};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, name, &size)) return std::nullopt;
  // On success, size no longer counts the terminating null.
  return std::string(name, size);
}

}  // namespace halvern::httpclient
