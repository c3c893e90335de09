#pragma once

#include <filesystem>
#include <vector>

namespace halvern::app {

// Creates each folder the broker writes to (the cache that scans write into, the log folder) and
// checks that a file can be made in it. A folder that cannot be made or written is logged at
// error level with its cause; the run goes on, since what does not use it still works.
void PrepareFolders(const std::vector<std::filesystem::path>& folders);

}  // namespace halvern::app
