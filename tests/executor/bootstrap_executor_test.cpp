/*
 * Follows a generator script's name until it runs: the name is resolved to a path, the path is put
 * into the configured command line, and the command is executed. The configuration version decides
 * which placeholder and which environment setting count. The tests change the configuration after
 * the executor is built, which works because it is read again on each call.
 */
#include "executor/bootstrap_executor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvern::executor {
namespace {

namespace fs = std::filesystem;

std::string underCwd(const std::string& relative) { return (fs::current_path() / relative).string(); }

// A relative script is joined to the directory and normalised, so "/opt/gen" with "../up.sh" gives
// "/opt/up.sh". An absolute one ignores the directory and stays exactly as written, ".." included.
TEST(ResolveScriptPathTest, Table) {
  struct Case {
    std::string dir, script, want;
  };
  for (const auto& c : std::vector<Case>{
           {"bootstrap", "name.ps1", underCwd("bootstrap/name.ps1")},
           {"./bootstrap/", "sub/../name.sh", underCwd("bootstrap/name.sh")},
           {"/opt/gen", "x/./y.sh", "/opt/gen/x/y.sh"},
           {"/opt/gen", "../up.sh", "/opt/up.sh"},
           {"/opt/gen", "/abs/../kept.sh", "/abs/../kept.sh"},
           {"anything", "/abs/tool.sh", "/abs/tool.sh"},
       }) {
    EXPECT_EQ(ResolveScriptPath(c.dir, c.script), c.want) << c.dir << " + " << c.script;
  }
}

class BootstrapExecutorTest : public ::testing::Test {
 protected:
  config::Config cfg_;
  CommandExecutor exec_;
  // Keeps using cfg_ and exec_, so it is declared after them.
  BootstrapExecutor bootstrap_{cfg_, exec_};
};

TEST_F(BootstrapExecutorTest, VersionOneUsesTheBootstrapPlaceholderAndDirectory) {
  cfg_.version = 1;
  cfg_.bootstrap.executionEnvironment =
      "pwsh -File \"<HALVERN_BOOTSTRAP_SCRIPT>\" <HALVERN_BOOTSTRAP_SCRIPT>";
  // Only the first placeholder is replaced; the second stays in the command.
  EXPECT_EQ(bootstrap_.CommandFor("name.ps1"),
            "pwsh -File \"" + underCwd("bootstrap/name.ps1") + "\" <HALVERN_BOOTSTRAP_SCRIPT>");
  // The version 2 placeholder means nothing here: the command stays as written.
  cfg_.bootstrap.executionEnvironment = "pwsh -File <HALVERN_SCRIPT_PLACEHOLDER>";
  EXPECT_EQ(bootstrap_.CommandFor("name.ps1"), "pwsh -File <HALVERN_SCRIPT_PLACEHOLDER>");
}

TEST_F(BootstrapExecutorTest, TopLevelEnvironmentServesOnlyFromVersionTwo) {
  cfg_.executionEnvironment = "interp <HALVERN_SCRIPT_PLACEHOLDER>";
  cfg_.bootstrap.scriptsPath = "/srv/gen";
  cfg_.version = 2;
  EXPECT_EQ(bootstrap_.CommandFor("name.ps1"), "interp /srv/gen/name.ps1");
  cfg_.version = 1;
  // Version 1 ignores the top-level environment, so the path alone is the command.
  EXPECT_EQ(bootstrap_.CommandFor("name.ps1"), "/srv/gen/name.ps1");
  cfg_.version = 3;
  // The bootstrap section's own environment wins over the top-level one.
  cfg_.bootstrap.executionEnvironment = "own <HALVERN_SCRIPT_PLACEHOLDER>";
  EXPECT_EQ(bootstrap_.CommandFor("/abs/name.ps1"), "own /abs/name.ps1");
}

TEST_F(BootstrapExecutorTest, RunsTheGeneratorScriptFromTheScriptsDirectory) {
  testing::TempDir dir;
  // Without execute permission the script can run only through the configured shell.
  testing::WriteFile(dir / "token.sh", "printf 'tok'\nprintf 'warn' >&2\nexit 5\n", 0644);
  cfg_.version = 2;
  cfg_.bootstrap.scriptsPath = dir.Path().string();
  cfg_.executionEnvironment = "/bin/sh \"<HALVERN_SCRIPT_PLACEHOLDER>\"";
  auto result = bootstrap_.ExecuteScript("token.sh");
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(result.stdOut, "tok");
  EXPECT_EQ(result.stdErr, "warn");
}

TEST_F(BootstrapExecutorTest, ScriptInAFolderWithABlankRunsWithoutEnvironment) {
  testing::TempDir dir;
  // A path split at its blank would not be found. Printing the argument count, 0, shows that
  // nothing was passed along.
  testing::WriteFile(dir / "generators with blank" / "name.sh", "#!/bin/sh\necho \"name $#\"\n", 0755);
  cfg_.bootstrap.scriptsPath = (dir / "generators with blank").string();
  for (std::int64_t version : {1, 2}) {
    cfg_.version = version;
    auto result = bootstrap_.ExecuteScript("name.sh");
    EXPECT_EQ(result.exitCode, 0) << result.stdErr;
    EXPECT_EQ(result.stdOut, "name 0\n");
  }
}

}  // namespace
}  // namespace halvern::executor
