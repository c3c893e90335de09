#include "executor/command_parser.h"

#include <regex>

namespace halvern::executor {
namespace {

#ifdef __GLIBCXX__
// libstdc++ otherwise matches by recursion, one stack frame per character: a long token would
// overflow the stack. The polynomial mode matches in a loop.
constexpr auto kPatternFlags = std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr auto kPatternFlags = std::regex::ECMAScript;
#endif

// Unquoted run | "double-quoted run" | 'single-quoted run'. Whitespace is space, tab, line
// feed, form feed and carriage return (not vertical tab). Compiled on first use, read-only
// afterwards; a failure to compile it then surfaces in the caller instead of before main.
const std::regex& tokenPattern() {
  static const std::regex pattern(R"re([^ \t\n\f\r"']+|"([^"]*)"|'([^']*)')re", kPatternFlags);
  return pattern;
}

}  // namespace

std::vector<std::string> parseCommand(std::string_view commandLine) {
  std::vector<std::string> tokens;
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  for (Iterator it(commandLine.begin(), commandLine.end(), tokenPattern()), end; it != end; ++it) {
    const auto& match = *it;
    if (match.length(1) > 0) {
      tokens.push_back(match.str(1));
    } else if (match.length(2) > 0) {
      tokens.push_back(match.str(2));
    } else {
      tokens.push_back(match.str(0));
    }
  }
  return tokens;
}

}  // namespace halvern::executor
