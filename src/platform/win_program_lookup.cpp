/*
 * Resolves a program token to an existing file by building candidate strings and asking the
 * caller's isFile about each. Both ;-separated lists go through one splitter, and a path token and
 * a directory plus name share the same extension probing. The first hit wins, so list order
 * decides; a miss is a NotFound error.
 */
#include "platform/win_program_lookup.h"

#include <optional>
#include <string_view>

namespace halvern::platform {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t sep = text.find(';');
    std::string part(text.substr(0, sep));
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(std::move(part));
    if (sep == std::string_view::npos) return parts;
    text.remove_prefix(sep + 1);
  }
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\dir" or "\\server\share\dir": a path that does not depend on the working directory.
bool isAbsolute(const std::string& dir) {
  if (dir.size() >= 3 && dir[1] == ':' && isSeparator(dir[2])) return true;
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

bool hasExtension(const std::string& path) {
  // A dot counts only after the last separator or colon: in "C:\v1.2\tool" the dot at 5 lies
  // before the separator at 7, so there is no extension.
  std::size_t base = path.find_last_of("\\/:");
  std::size_t dot = path.rfind('.');
  return dot != std::string::npos && (base == std::string::npos || dot > base);
}

std::optional<std::string> findAt(const std::string& path, const std::vector<std::string>& extensions,
                                  const std::function<bool(const std::string&)>& isFile) {
  // A dotted name that is no file still falls through: "tool.v2" is next tried as "tool.v2.COM"
  // under the default list.
  if (hasExtension(path) && isFile(path)) return path;
  for (const auto& ext : extensions) {
    if (isFile(path + ext)) return path + ext;
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::string> LookupWindowsProgram(const std::string& token, const std::string& pathVar,
                                               const std::string& pathExt,
                                               const std::function<bool(const std::string&)>& isFile) {
  auto extensions = split(pathExt);
  // Tested after splitting, so a value of separators alone, such as ";;", gets the defaults too.
  if (extensions.empty()) extensions = split(kDefaultPathExt);
  if (token.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findAt(token, extensions, isFile)) return *found;
    return util::Fail("exec: \"" + token + "\": file does not exist", util::ErrorKind::NotFound);
  }
  for (auto dir : split(pathVar)) {
    if (!isAbsolute(dir)) continue;
    // isAbsolute guarantees at least two characters, so back() is valid here.
    if (!isSeparator(dir.back())) dir += '\\';
    if (auto found = findAt(dir + token, extensions, isFile)) return *found;
  }
  return util::Fail("exec: \"" + token + "\": executable file not found in %PATH%",
                    util::ErrorKind::NotFound);
}

}  // namespace halvern::platform
