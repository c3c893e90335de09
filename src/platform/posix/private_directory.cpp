/*
 * Makes a directory that only its owner can enter, in one mkdir call, and returns true only when
 * this call created it.
 */
#include "platform/private_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace halvern::platform {

util::Result<bool> CreatePrivateDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return util::Fail("create " + dir.string() + ": " + std::generic_category().message(errno));
}

}  // namespace halvern::platform
