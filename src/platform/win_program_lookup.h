#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace halvern::platform {

// Extensions tried when PATHEXT is unset or empty.
inline constexpr const char* kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// Finds the file that runs for a program token on Windows. A token with a drive colon, slash or
// backslash is a path; a bare name is searched in each absolute directory of pathVar (entries
// separated by ';', optionally quoted), never in the working directory or a relative entry. At
// each place the name is taken as written when it has an extension and isFile says it exists,
// otherwise with each extension of pathExt appended in turn.
util::Result<std::string> LookupWindowsProgram(const std::string& token, const std::string& pathVar,
                                               const std::string& pathExt,
                                               const std::function<bool(const std::string&)>& isFile);

}  // namespace halvern::platform
