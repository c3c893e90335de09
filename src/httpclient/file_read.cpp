#include "httpclient/file_read.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace halvern::httpclient {
namespace {

// Read-only, and not handed down to the scripts that the broker starts meanwhile.
#ifdef _WIN32
constexpr const char* kReadNoInherit = "rbN";
#else
constexpr const char* kReadNoInherit = "rbe";
#endif

util::Error osError(int err) { return util::Error(std::generic_category().message(err)); }

}  // namespace

util::Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), kReadNoInherit);
  if (file == nullptr) return util::Wrap("open file " + path, osError(errno));
  std::string data;
  std::vector<char> buffer(64 * 1024);
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file)) data.append(buffer.data(), n);
  if (std::ferror(file)) {
    int err = errno;
    std::fclose(file);
    return util::Wrap("copy file data", osError(err));
  }
  std::fclose(file);
  return data;
}

}  // namespace halvern::httpclient
