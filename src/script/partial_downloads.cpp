/*
 * Sweeps one level of a directory and deletes what interrupted downloads left there. An entry must
 * be a regular file, judged without following links, and its name must end the way CreateTempFile
 * names its files. Filesystem failures are logged or end the scan.
 */
#include "script/partial_downloads.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "logging/logger.h"
#include "script/temp_file.h"
#include "util/utf8_path.h"

namespace halvern::script {
namespace {

namespace fs = std::filesystem;

// For "run.sh.part-a1B2c3" the suffix length is 6 + 6 = 12, so the marker is looked for at offset
// 6 of 18. A name of 12 characters or fewer is refused because no script name would precede the
// marker.
bool isPartialDownload(std::string_view name) {
  const std::size_t suffix = kPartialMarker.size() + kPartialUniqueChars;
  if (name.size() <= suffix || name.substr(name.size() - suffix, kPartialMarker.size()) != kPartialMarker) {
    return false;
  }
  return std::ranges::all_of(name.substr(name.size() - kPartialUniqueChars),
                             [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void RemovePartialDownloads(const std::string& cacheDir) {
  std::error_code ec;
  fs::directory_iterator it(util::FromUtf8(cacheDir), ec);
  // A directory that cannot be opened sets ec, so the body does not run; a failed increment ends
  // the sweep.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Only files the downloader could have made: never through a link.
    std::error_code statusError;
    if (it->symlink_status(statusError).type() != fs::file_type::regular ||
        !isPartialDownload(util::ToUtf8(path.filename()))) {
      continue;
    }
    std::error_code removeError;
    if (fs::remove(path, removeError)) {
      logging::Info("Removed partial script download", {{"file", util::ToUtf8(path)}});
    } else if (removeError) {
      logging::Warn("Unable to remove partial script download",
                    {{"file", util::ToUtf8(path)}, {"error", removeError.message()}});
    }
  }
}

}  // namespace halvern::script
