/*
 * Checks that logging::Setup sends records to a file as text or as JSON and drops those below the
 * chosen level. Each test calls Setup, logs through the free functions, flushes, and only then
 * reads the file back.
 */
#include "logging/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace halvern::logging {
namespace {

namespace fs = std::filesystem;

// Setup replaces the process-wide logger; each test case runs in its own process under ctest,
// and the default is put back for runs of the whole binary.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Default();
    oldCwd_ = fs::current_path();
    // Both tests use relative file names, so the log lands in the temporary directory.
    fs::current_path(dir_.Path());
  }
  // Runs before dir_ is destroyed, so the process has left the directory by the time it is
  // removed.
  void TearDown() override {
    SetDefault(previous_);
    fs::current_path(oldCwd_);
  }

  testing::TempDir dir_;
  std::shared_ptr<Handler> previous_;
  fs::path oldCwd_;
};

TEST_F(SetupTest, DefaultsWriteTextRecordsToTheDefaultFile) {
  logging::Setup(Level::Warn, "", false, 0, -1, 0);
  Info("Not written");
  Warn("Disk nearly full", {{"path", "/var/x"}, {"free", 12}});
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  const std::string content = testing::ReadFile(dir_.Path() / kDefaultLogFile);
  EXPECT_EQ(content.find("Not written"), std::string::npos);
  // Only the value with spaces is quoted.
  EXPECT_NE(content.find(" level=WARN msg=\"Disk nearly full\" path=/var/x free=12\n"), std::string::npos)
      << content;
  // Searching backwards from position 0 can match only at the start.
  EXPECT_EQ(content.rfind("time=", 0), 0u);
}

TEST_F(SetupTest, JSONRecordsToTheGivenFile) {
  logging::Setup(Level::Debug, "out/broker.json", true, 5, 3, 10);
  Debug("Checked", {{"ok", true}});
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  // The test never creates "out"; logging has to.
  const std::string content = testing::ReadFile(dir_.Path() / "out" / "broker.json");
  EXPECT_NE(content.find(R"(,"level":"DEBUG","msg":"Checked","ok":true})"
                         "\n"),
            std::string::npos)
      << content;
}

}  // namespace
}  // namespace halvern::logging
