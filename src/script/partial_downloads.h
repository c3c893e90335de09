#pragma once

#include <string>

namespace halvern::script {

// Removes the temporary files ("<script>.part-XXXXXX") that downloads cut short by a crash or a
// kill left directly in the cache directory. Call only while no download runs: at start and at
// shutdown. A missing directory is not an error; a file that cannot be removed is logged.
void RemovePartialDownloads(const std::string& cacheDir);

}  // namespace halvern::script
