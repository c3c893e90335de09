/*
 * Fixes the cloud's directory as one absolute path and lists what a start replaces.
 */
#include "layout.h"

namespace halvern::devcloud {

Layout::Layout(const std::filesystem::path& dir) : dir_(std::filesystem::absolute(dir).lexically_normal()) {
  // "/x/demo/" normalizes with an empty file name; its parent is "/x/demo".
  if (dir_.has_filename() == false) dir_ = dir_.parent_path();
}

std::vector<std::filesystem::path> Layout::Generated() const {
  return {CloudFile(), ConfigFile(), dir_ / "ca", dir_ / "mosquitto", Clients(),
          Uploads(),   Errors(),     Cache(),     LastScan()};
}

}  // namespace halvern::devcloud
