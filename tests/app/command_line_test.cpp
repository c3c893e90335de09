#include <gtest/gtest.h>

#include "broker_process.h"
#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

// Written out here rather than taken from the program, so that a changed character shows.
const std::string kUsage =
    "Usage:\n"
    "  halvern-broker                 run in foreground (default)\n"
    "  halvern-broker run             run in foreground (explicit)\n"
    "  halvern-broker install         install as a Windows service (Windows only)\n"
    "  halvern-broker uninstall       remove the Windows service (Windows only)\n"
    "  halvern-broker start           start the installed Windows service\n"
    "  halvern-broker stop            stop the running Windows service\n"
    "  halvern-broker help            show this message\n";

class CommandLine : public ::testing::Test {
 protected:
  BrokerRun Run(std::vector<std::string> args) {
    return RunProgram(HALVERN_BROKER_EXE, args, {}, cwd_.path());
  }
  TempDir cwd_;
};

TEST_F(CommandLine, HelpPrintsUsageToStandardOutput) {
  for (const char* arg : {"help", "-h", "--help"}) {
    SCOPED_TRACE(arg);
    BrokerRun run = Run({arg, "ignored-extra"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.path())) << "help reads and writes nothing";
}

TEST_F(CommandLine, UnknownCommandsGoToStandardErrorWithStatus2) {
  for (const char* arg : {"RUN", "Help", "", "--version"}) {
    SCOPED_TRACE(arg);
    BrokerRun run = Run({arg});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unknown command: " + std::string(arg) + "\n\n" + kUsage);
  }
}

// There is no service manager on this platform: every service command fails with status 1.
TEST_F(CommandLine, ServiceCommandsReportFailure) {
  const std::pair<const char*, const char*> cases[] = {
      {"install", "install failed: "}, {"uninstall", "uninstall failed: "}, {"remove", "uninstall failed: "},
      {"start", "start failed: "},     {"stop", "stop failed: "},
  };
  for (const auto& [arg, prefix] : cases) {
    SCOPED_TRACE(arg);
    BrokerRun run = Run({arg});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
    EXPECT_NE(run.err.find("not supported on this platform"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.path())) << "service commands set up no logging";
}

}  // namespace
}  // namespace halvern::testing
