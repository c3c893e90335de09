/*
 * Checks how argument lists become Windows command lines, both for ordinary programs and for batch
 * files run through cmd. Ordinary lines are split again by a small model of the C runtime's parser
 * and must give back the original arguments. Batch lines follow cmd's rules instead, so they are
 * compared as text, and input that cannot be passed literally must be refused.
 */
#include "platform/win_command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvern::platform {
namespace {

using ::testing::ElementsAreArray;

// How the C runtime splits a command line (CommandLineToArgvW): the program up to a blank or
// between quotes, taken literally; then arguments with the backslash-quote rules.
std::vector<std::string> crtSplit(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    // Backslashes mean nothing in the program part. Without a closing quote, the rest of the line
    // is the program.
    std::size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end - i - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  argv.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return argv;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // The run is counted first because its meaning depends on what follows. Before a quote, two
      // backslashes give one and the quote toggles quoting; three give one and a literal quote.
      // Elsewhere they all stay.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The character after a backslash run may be the blank that ends an unquoted argument, so
        // it is tested again before being taken.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    argv.push_back(arg);
  }
}

TEST(WindowsCommandLineTest, EveryArgumentSurvivesTheRuntimeParsing) {
  const std::vector<std::string> args = {
      "plain",     "",          "a b",  "\"",         "\\",     "a\\",  "a\\\\\"b", "\\\\server\\share\\",
      "C:\\s p\\", "tab\there", "it's", "\"quoted\"", "x\\\"y", "-File"};
  std::string program = "C:\\Program Files\\Tool\\tool.exe";
  auto line = BuildWindowsCommandLine(program, args);
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_THAT(crtSplit(line), ElementsAreArray(expected)) << line;
}

TEST(WindowsCommandLineTest, SimpleArgumentsStayUnquoted) {
  EXPECT_EQ(BuildWindowsCommandLine("powershell.exe", {"-File", "C:\\a\\b.ps1"}),
            "powershell.exe -File C:\\a\\b.ps1");
  EXPECT_EQ(BuildWindowsCommandLine("tool", {"a b", ""}), "tool \"a b\" \"\"");
}

TEST(BatchCommandLineTest, QuotesEverythingAndRefusesWhatCmdWouldInterpret) {
  // The trailing backslash of "C:\dir\" is not doubled here, unlike in the runtime form.
  auto line = BuildBatchCommandLine("C:\\a&b\\run.cmd", {"a&b", "C:\\dir\\", "", "x!y"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "\"C:\\a&b\\run.cmd\" \"a&b\" \"C:\\dir\\\" \"\" \"x!y\"");
  // With /s, cmd strips just the outer pair of quotes. /v:OFF keeps "!" literal.
  EXPECT_EQ(WrapForCmd(*line), "cmd.exe /d /e:ON /v:OFF /s /c \"" + *line + "\"");
  for (std::string bad : {"say \"hi\"", "%PATH%", "a\nb", "a\rb"}) {
    EXPECT_FALSE(BuildBatchCommandLine("x.bat", {bad})) << bad;
  }
  // The script's own path is held to the same rule as its arguments.
  EXPECT_FALSE(BuildBatchCommandLine("C:\\100%\\x.bat", {}));
  EXPECT_TRUE(IsBatchFile("C:\\x\\RUN.Cmd"));
  EXPECT_TRUE(IsBatchFile("a.bat"));
  EXPECT_FALSE(IsBatchFile("a.exe"));
  EXPECT_FALSE(IsBatchFile("bat"));
}

}  // namespace
}  // namespace halvern::platform
