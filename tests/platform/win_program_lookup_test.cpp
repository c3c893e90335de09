/*
 * Checks the Windows program search against a made-up set of files, so it needs no real disk. Each
 * lookup builds candidate paths from the token, the PATH entries and the extension list, and asks
 * a callback whether each one exists. Results keep the caller's spelling, with any added extension
 * spelled as in the list.
 */
#include "platform/win_program_lookup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace halvern::platform {
namespace {

class WindowsProgramLookupTest : public ::testing::Test {
 protected:
  util::Result<std::string> lookup(const std::string& token, const std::string& path,
                                   const std::string& pathExt = ".COM;.EXE;.BAT;.CMD") {
    // Windows file names compare without regard to case.
    return LookupWindowsProgram(token, path, pathExt,
                                [this](const std::string& p) { return files_.contains(upper(p)); });
  }
  static std::string upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Entries must be in upper case, since the callback converts only the path it is asked about.
  std::set<std::string> files_ = {"C:\\TOOLS\\TOOL.EXE",
                                  "C:\\TOOLS\\RUN.CMD",
                                  "C:\\MORE\\TOOL.COM",
                                  "TOOL.EXE",  // in the working directory
                                  "C:\\X\\SCRIPT.PS1",
                                  "D:/Y/THING.BAT",
                                  "C:\\TOOLS\\DATA.TXT.EXE"};
};

TEST_F(WindowsProgramLookupTest, BareNamesComeFromAbsolutePathEntriesOnly) {
  // Directory order beats extension order: tool.EXE in the first entry wins over tool.COM in the
  // second.
  EXPECT_EQ(lookup("tool", "C:\\tools;C:\\more"), "C:\\tools\\tool.EXE");
  EXPECT_EQ(lookup("tool", "\"C:\\more\";C:\\tools"), "C:\\more\\tool.COM");
  EXPECT_EQ(lookup("run", "C:\\tools\\"), "C:\\tools\\run.CMD");
  EXPECT_EQ(lookup("tool.exe", "C:\\tools"), "C:\\tools\\tool.exe");
  // The dot in "data.txt" does not rule out adding an extension.
  EXPECT_EQ(lookup("data.txt", "C:\\tools"), "C:\\tools\\data.txt.EXE");
  for (std::string path : {"", ".", ".;tools", "tools;;"}) {
    auto found = lookup("tool", path);
    ASSERT_FALSE(found) << path;
    EXPECT_EQ(found.error().Text(), "exec: \"tool\": executable file not found in %PATH%");
  }
}

TEST_F(WindowsProgramLookupTest, PathsAreTakenAsWrittenOrWithAnExtension) {
  EXPECT_EQ(lookup("C:\\x\\script.ps1", ""), "C:\\x\\script.ps1");
  EXPECT_EQ(lookup("D:/y/thing", ""), "D:/y/thing.BAT");
  // An empty extension list falls back to defaults that include .EXE, while an explicit ".COM" is
  // taken strictly.
  EXPECT_EQ(lookup("C:\\tools\\tool", "", ""), "C:\\tools\\tool.EXE");
  EXPECT_FALSE(lookup("C:\\tools\\tool", "", ".COM"));
  EXPECT_FALSE(lookup("C:\\x\\missing.exe", "C:\\tools"));
}

}  // namespace
}  // namespace halvern::platform
