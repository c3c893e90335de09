#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace halvern::platform {

// The Windows command line that hands program and args to a child unchanged under the parsing
// rules of the C runtime (CommandLineToArgvW): an argument with blanks or quotes, or an empty
// one, is enclosed in double quotes; inside, quotes are escaped with a backslash and backslashes
// are doubled where they precede a quote. The program is only enclosed in quotes when it holds a
// blank: the runtime takes the program name literally, without escapes.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The same for a batch file, which cmd.exe parses by rules of its own: the program and every
// argument are enclosed in quotes, and one that cmd.exe would still interpret (quote, percent
// sign, line break) is refused, since no escaping hands it over unchanged.
util::Result<std::string> BuildBatchCommandLine(std::string_view program,
                                                const std::vector<std::string>& args);

// The command line of cmd.exe running a line made by BuildBatchCommandLine.
std::string WrapForCmd(std::string_view batchLine);

// True when the program path names a batch file (.bat or .cmd, any letter case).
bool IsBatchFile(std::string_view path);

}  // namespace halvern::platform
