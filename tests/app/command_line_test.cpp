#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "broker_process.h"
#include "support/systemctl_stand_in.h"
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
    "  halvern-broker help            show this message\n"
    "  halvern-broker version         show the version, service domain and platform\n"
    "  halvern-broker check           test the configuration and the roads to the service\n"
    "  halvern-broker status          show the state of the running broker\n";

// GoogleTest builds a new fixture for each test, so cwd_ starts empty every time and is shared by
// the runs within one test.
class CommandLine : public ::testing::Test {
 protected:
  // The empty map leaves the program with PATH alone, so broker variables set in the developer's
  // shell cannot change the result.
  BrokerRun Run(const std::vector<std::string>& args) {
    return RunProgram(HALVERN_BROKER_EXE, args, {}, cwd_.Path());
  }
  TempDir cwd_;
};

TEST_F(CommandLine, HelpPrintsUsageToStandardOutput) {
  for (const char* arg : {"help", "-h", "--help"}) {
    SCOPED_TRACE(arg);
    // The extra argument shows that help succeeds whatever follows it.
    BrokerRun run = Run({arg, "ignored-extra"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.Path())) << "help reads and writes nothing";
}

TEST_F(CommandLine, UnknownCommandsGoToStandardErrorWithStatus2) {
  // Commands are matched by exact case, and an empty argument is an unknown command, not the same
  // as giving none. For it the first line of the error ends right after the colon and space.
  for (const char* arg : {"RUN", "Help", "", "--version"}) {
    SCOPED_TRACE(arg);
    BrokerRun run = Run({arg});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unknown command: " + std::string(arg) + "\n\n" + kUsage);
  }
}

// What ends a run with status 2 is a finding for the operator commands: version still answers.
TEST_F(CommandLine, VersionShowsAnIntegerVariableThatDoesNotParse) {
  BrokerRun run =
      RunProgram(HALVERN_BROKER_EXE, {"version"}, {{"HALVERN_BROKER_CONFIG_VERSION", "abc"}}, cwd_.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The status alone would not show that the bad value was noticed, so the text must name both the
  // value and the variable. Only this line is searched for, as the rest of the output is not under
  // test here.
  EXPECT_NE(run.out.find("configuration version: unknown (invalid integer value \"abc\" for environment "
                         "variable HALVERN_BROKER_CONFIG_VERSION)\n"),
            std::string::npos)
      << run.out;
}

// Without systemctl there is no service manager to talk to: every service command fails.
TEST_F(CommandLine, ServiceCommandsReportFailure) {
  // remove is a second name for uninstall, and its failures carry the uninstall prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"install", "install failed: "}, {"uninstall", "uninstall failed: "}, {"remove", "uninstall failed: "},
      {"start", "start failed: "},     {"stop", "stop failed: "},
  };
  // An env with its own PATH replaces the test's, so a systemctl installed on the machine stays
  // out of reach. The broker itself is started by its path and needs no lookup.
  TempDir emptyPath;
  for (const auto& [arg, prefix] : cases) {
    SCOPED_TRACE(arg);
    BrokerRun run = RunProgram(HALVERN_BROKER_EXE, {arg}, {{"PATH", emptyPath.Path().string()}}, cwd_.Path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              std::string(prefix) +
                  "connect to service manager: exec: \"systemctl\": executable file not found in $PATH\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.Path())) << "service commands set up no logging";
}

// On Linux the service is a systemd unit; the texts and statuses are those of the Windows service.
TEST_F(CommandLine, ServiceCommandsDriveSystemd) {
  SystemctlStandIn systemctl;
  TempDir units;
  const std::map<std::string, std::string> env{
      {"PATH", systemctl.Dir().string() + ":" + std::getenv("PATH")},
      {"HALVERN_SYSTEMD_UNIT_DIR", units.Path().string()},
  };
  auto run = [&](const char* arg) { return RunProgram(HALVERN_BROKER_EXE, {arg}, env, cwd_.Path()); };
  const auto unitFile = units / "halvern-broker.service";
  // The unit is expected to hold the absolute path with symbolic links resolved, so the expected
  // value is resolved the same way.
  const auto exe = std::filesystem::canonical(HALVERN_BROKER_EXE);

  BrokerRun install = run("install");
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "Service \"Halvern Broker\" installed.\n");
  const std::string unit = ReadFile(unitFile);
  // The newlines on both sides make each search match a whole line, so a longer value or a
  // commented-out setting would not pass.
  EXPECT_NE(unit.find("\nExecStart=\"" + exe.string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=" + exe.parent_path().string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;

  // This depends on the unit file left by the first install. From here on the steps build on each
  // other: start, stop and uninstall act on that same unit, and their order matters.
  BrokerRun again = run("install");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "install failed: service Halvern Broker already installed\n");

  BrokerRun start = run("start");
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "Service \"Halvern Broker\" started.\n");

  // The states are set before stop runs, since the is-active calls that follow read them.
  systemctl.States({"deactivating", "inactive"});
  BrokerRun stop = run("stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Service \"Halvern Broker\" stopped.\n");

  BrokerRun remove = run("uninstall");
  EXPECT_EQ(remove.status, 0) << remove.err;
  EXPECT_EQ(remove.out, "Service \"Halvern Broker\" removed.\n");
  EXPECT_FALSE(std::filesystem::exists(unitFile));

  // The unit file is gone by now, so the second removal fails, and the error names the path that
  // was searched.
  BrokerRun removeAgain = run("remove");
  EXPECT_EQ(removeAgain.status, 1);
  EXPECT_EQ(removeAgain.err, "uninstall failed: service Halvern Broker not installed: unit file " +
                                 unitFile.string() + " not found\n");

  // The whole list is compared, so an extra, missing or reordered call fails the test. The refused
  // second install and the last remove add no entry: both end before systemctl is called. Install
  // accounts for the first two entries, and a successful uninstall for disable and the closing
  // daemon-reload.
  EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{
                                   "daemon-reload",
                                   "enable halvern-broker.service",
                                   "start --no-block halvern-broker.service",
                                   "stop --no-block halvern-broker.service",
                                   "is-active halvern-broker.service",
                                   "is-active halvern-broker.service",
                                   "is-active halvern-broker.service",
                                   "disable halvern-broker.service",
                                   "daemon-reload",
                               }));
  EXPECT_TRUE(std::filesystem::is_empty(cwd_.Path())) << "service commands set up no logging";
}

}  // namespace
}  // namespace halvern::testing
