#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvern::executor {

// Splits a command line into its tokens, program first. A token is a run of characters other
// than blanks and quotes, or a run enclosed in double or single quotes (quotes removed). There is
// no escape character, so backslashes in Windows paths pass through. A quote without a partner
// later in the line is dropped, and an empty quoted pair stays as the two quote characters.
std::vector<std::string> ParseCommand(std::string_view commandLine);

}  // namespace halvern::executor
