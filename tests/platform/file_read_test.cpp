/*
 * Checks that files are read byte for byte, through a handle that a started program does not
 * inherit, and that a missing file is reported.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "support/temp_dir.h"

namespace halvern::platform {
namespace {

TEST(FileReadTest, ReadsEveryByteThroughAHandleThatExecCloses) {
  testing::TempDir dir;
  // The length is given because a plain C string would end at the zero byte: 5 + 1 + 1 + 4 = 11.
  const std::string data("line\n\0\xff end", 11);
  testing::WriteFile(dir / "script.sh", data);

  std::FILE* file = OpenForReading((dir / "script.sh").string());
  ASSERT_NE(file, nullptr);
  EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(file);
  EXPECT_EQ(ReadWholeFile((dir / "script.sh").string()), data);

  // Cleared so that ENOENT can only come from the calls below.
  errno = 0;
  EXPECT_EQ(OpenForReading((dir / "absent").string()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  auto missing = ReadWholeFile((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open file " + (dir / "absent").string() + ": No such file or directory");
}

}  // namespace
}  // namespace halvern::platform
