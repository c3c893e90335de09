/*
 * Resolves a bare program name against PATH text and passes a name with a slash through, using a
 * small tree of look-alike "tool" entries that the fixture makes its working directory.
 */
#include "platform/posix/program_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvern::platform {
namespace {

class ProgramLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_ / "bin/tool", "#!/bin/sh\n", 0755);
    testing::WriteFile(dir_ / "plain/tool", "#!/bin/sh\n", 0644);
    std::filesystem::create_directories(dir_ / "dirs/tool");
    testing::WriteFile(dir_ / "tool", "#!/bin/sh\n", 0755);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
  }
  // Leaves the directory before dir_ is destroyed, and keeps later tests in the process from
  // starting inside it.
  void TearDown() override { std::filesystem::current_path(previous_); }

  testing::TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(ProgramLookupTest, SkipsDirectoriesAndFilesWithoutExecutePermission) {
  // Two unusable candidates come first: a 0644 file, then a directory called "tool". Only the 0755
  // file in bin may win.
  std::string path =
      (dir_ / "plain").string() + ":" + (dir_ / "dirs").string() + ":" + (dir_ / "bin").string();
  auto found = LookupProgram("tool", path);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (dir_ / "bin/tool").string());
}

TEST_F(ProgramLookupTest, NeverFindsAProgramThroughTheWorkingDirectory) {
  // "tool" lies in the working directory and in the relative directory "bin".
  for (std::string path : {"", ".", "bin", ":", "./bin::."}) {
    auto found = LookupProgram("tool", path);
    ASSERT_FALSE(found) << "PATH=" << path << " found " << *found;
    EXPECT_TRUE(found.error().Is(util::ErrorKind::NotFound));
    EXPECT_EQ(found.error().Text(), "exec: \"tool\": executable file not found in $PATH");
  }
}

// With a slash in the token, PATH has no say: neither "/usr/bin" nor an empty PATH changes the
// answer.
TEST_F(ProgramLookupTest, TokenWithSlashIsUsedAsWritten) {
  EXPECT_EQ(LookupProgram("./tool", "/usr/bin"), "./tool");
  EXPECT_EQ(LookupProgram("bin/tool", ""), "bin/tool");
}

}  // namespace
}  // namespace halvern::platform
