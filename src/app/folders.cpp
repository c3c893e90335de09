/*
 * Makes sure that each given folder exists and takes a new file, by creating one there and
 * deleting it again, and logs the folders that fail.
 */
#include "app/folders.h"

#include <fstream>
#include <string>
#include <system_error>

#include "logging/logger.h"

namespace halvern::app {
namespace {

constexpr char kProbeName[] = ".halvern-write-check";

// Why the folder cannot be used, or empty when it can.
std::string folderFault(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot be created: " + ec.message();
  if (!std::filesystem::is_directory(folder, ec)) return "is not a folder";
  const std::filesystem::path probe = folder / kProbeName;
  {
    // The inner scope closes the file before it is removed, since Windows may refuse to delete an
    // open one.
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot be written";
  }
  // A probe that stays behind is no fault; the next start truncates it.
  std::filesystem::remove(probe, ec);
  return {};
}

}  // namespace

void PrepareFolders(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    // A log file named without a folder, such as "broker.log", gives an empty path.
    if (folder.empty()) continue;
    if (const std::string fault = folderFault(folder); !fault.empty()) {
      logging::Error("Broker folder is not usable", {{"path", folder.string()}, {"error", fault}});
    }
  }
}

}  // namespace halvern::app
