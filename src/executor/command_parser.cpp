#include "executor/command_parser.h"

#include <algorithm>

namespace halvern::executor {
namespace {

// Whitespace is space, tab, line feed, form feed and carriage return (not vertical tab).
constexpr std::string_view kBlanks = " \t\n\f\r";
constexpr std::string_view kTokenEnds = " \t\n\f\r\"'";

}  // namespace

std::vector<std::string> ParseCommand(std::string_view commandLine) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (at < commandLine.size()) {
    const char c = commandLine[at];
    if (c == '"' || c == '\'') {
      const std::size_t close = commandLine.find(c, at + 1);
      if (close == std::string_view::npos) {
        ++at;  // no partner: the quote is dropped
        continue;
      }
      const std::string_view inside = commandLine.substr(at + 1, close - at - 1);
      tokens.emplace_back(inside.empty() ? commandLine.substr(at, 2) : inside);
      at = close + 1;
    } else if (kBlanks.find(c) != std::string_view::npos) {
      ++at;
    } else {
      const std::size_t end = std::min(commandLine.find_first_of(kTokenEnds, at), commandLine.size());
      tokens.emplace_back(commandLine.substr(at, end - at));
      at = end;
    }
  }
  return tokens;
}

}  // namespace halvern::executor
