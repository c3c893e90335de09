/*
 * Opens and reads files through C stdio and turns errno values into errors that carry the system's
 * message text.
 */
#include "platform/file_read.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "util/utf8_path.h"

namespace halvern::platform {
std::FILE* OpenForReading(const std::string& path) {
#ifdef _WIN32
  return util::OpenFile(path, "rbN");
#else
  return util::OpenFile(path, "rbe");
#endif
}

util::Error OSError(int err) { return util::Error(std::generic_category().message(err)); }

util::Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = OpenForReading(path);
  if (file == nullptr) return util::Wrap("open file " + path, OSError(errno));
  std::string data;
  std::vector<char> buffer(std::size_t{64} * 1024);
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file)) data.append(buffer.data(), n);
  // fread returns 0 at the end of the file and on failure alike, so ferror has to tell them apart.
  if (std::ferror(file)) {
    // Saved first because fclose may change errno.
    int err = errno;
    std::fclose(file);
    return util::Wrap("copy file data", OSError(err));
  }
  std::fclose(file);
  return data;
}

}  // namespace halvern::platform
