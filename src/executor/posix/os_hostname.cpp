#include <unistd.h>

#include <climits>

#include "executor/name.h"

namespace halvern::executor {

std::optional<std::string> OSHostname() {
  char name[HOST_NAME_MAX + 1] = {0};
  // Room for the longest name and its terminator: a shorter buffer fails on a 64-byte name.
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace halvern::executor
