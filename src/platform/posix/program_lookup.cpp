/*
 * Turns a bare program name into the path of an executable file by walking the colon-separated
 * entries of the given search path from left to right. The first match wins, and a search without
 * a match ends in a NotFound error.
 */
#include "platform/posix/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace halvern::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

util::Result<std::string> LookupProgram(const std::string& token, const std::string& pathVar) {
  if (token.find('/') != std::string::npos) return token;
  std::string_view rest = pathVar;
  while (true) {
    std::size_t colon = rest.find(':');
    // With no colon left, substr takes the rest, so the last entry is tried before the loop ends.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += token;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return util::Fail("exec: \"" + token + "\": executable file not found in $PATH", util::ErrorKind::NotFound);
}

}  // namespace halvern::platform
