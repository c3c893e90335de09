#include "platform/win_command_line.h"

#include <algorithm>
#include <cctype>

namespace halvern::platform {
namespace {

std::string quoteProgram(std::string_view program) {
  if (program.find_first_of(" \t") == std::string_view::npos && !program.empty()) return std::string(program);
  return "\"" + std::string(program) + "\"";
}

void appendQuoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one of its own.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, backslashes are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteProgram(program);
  for (const auto& arg : args) {
    line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
    } else {
      appendQuoted(line, arg);
    }
  }
  return line;
}

util::Result<std::string> BuildBatchCommandLine(std::string_view program,
                                                const std::vector<std::string>& args) {
  constexpr std::string_view kInterpreted = "\"%\r\n";
  if (program.find_first_of(kInterpreted) != std::string_view::npos) {
    return util::Fail("batch file \"" + std::string(program) + "\" cannot be run safely");
  }
  // Always quoted: cmd.exe would take a bare & or | in the path as an operator.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& arg : args) {
    if (arg.find_first_of(kInterpreted) != std::string::npos) {
      return util::Fail("argument \"" + arg + "\" cannot be passed to a batch file unchanged");
    }
    // cmd.exe knows no backslash escapes: the text goes between the quotes as it is.
    line += " \"" + arg + "\"";
  }
  return line;
}

std::string WrapForCmd(std::string_view batchLine) {
  // /d: no AutoRun commands; /e:ON /v:OFF: fixed extensions and no delayed expansion, so "!" is
  // plain text; /s /c: run the text between the outer quotes as it stands.
  return "cmd.exe /d /e:ON /v:OFF /s /c \"" + std::string(batchLine) + "\"";
}

bool IsBatchFile(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace halvern::platform
