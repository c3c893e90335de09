/*
 * Finds the running program by reading the kernel's /proc/self/exe link, and fails when that can't
 * be read.
 */
#include "platform/executable_path.h"

#include <system_error>

namespace halvern::platform {

util::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Fail("read /proc/self/exe: " + ec.message());
  return path;
}

}  // namespace halvern::platform
