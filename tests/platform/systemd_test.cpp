#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/executable_path.h"
#include "platform/posix/systemd_manager.h"
#include "platform/posix/systemd_unit.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "support/systemctl_stand_in.h"
#include "support/temp_dir.h"

namespace halvern::platform {
namespace {

using testing::ReadFile;

// The complete expected unit file. Both arguments are inserted as they are, so callers pass exec
// already quoted and escaped and dir in the form its own line needs. As the comparison covers the
// whole text, any change to an option, its value or its position has to be made here too.
std::string unitFor(const std::string& exec, const std::string& dir) {
  return "# Written by \"halvern-broker install\"; \"halvern-broker uninstall\" removes it.\n"
         "[Unit]\n"
         "Description=Halvern on-premise broker agent\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec +
         "\n"
         "WorkingDirectory=" +
         dir +
         "\n"
         "EnvironmentFile=-/etc/default/halvern-broker\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStartSec=infinity\n"
         "TimeoutStopSec=180\n"
         "KillMode=mixed\n"
         "WatchdogSec=60\n"
         "ProtectSystem=true\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "Delegate=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "LockPersonality=yes\n"
         "RestrictRealtime=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

TEST(SystemdUnit, NameAndText) {
  // The display-style name turns into a lower-case unit name with a hyphen for the blank.
  EXPECT_EQ(UnitName("Halvern Broker"), "halvern-broker.service");
  struct Case {
    std::string path, exec, dir;
  };
  // The last row shows that the two lines follow different rules. In ExecStart "%" and "$" are
  // doubled, and quotes and backslashes gain a backslash. In WorkingDirectory, which is not
  // quoted, only "%" is doubled.
  const Case cases[] = {
      {"/opt/halvern/halvern-broker", "\"/opt/halvern/halvern-broker\"", "/opt/halvern"},
      // Blanks stay inside the quotes; specifiers, variables, quotes and backslashes are escaped.
      {"/opt/my broker/halvern-broker", "\"/opt/my broker/halvern-broker\"", "/opt/my broker"},
      {"/opt/100%/$HOME/a\"b\\c/halvern-broker", "\"/opt/100%%/$$HOME/a\\\"b\\\\c/halvern-broker\"",
       "/opt/100%%/$HOME/a\"b\\c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = UnitFileText({"Halvern Broker", "Halvern Broker", "Halvern on-premise broker agent", c.path});
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, unitFor(c.exec, c.dir));
  }
  // A line break in the path would end the ExecStart line early and turn the rest into a line of
  // its own, so no text is produced.
  EXPECT_FALSE(UnitFileText({"Halvern Broker", "Halvern Broker", "d", "/opt/a\nb/halvern-broker"}));
}

// systemd itself reads the unit: a misspelt option or a value it does not take is only a line on
// its standard error, and the option would silently not apply.
TEST(SystemdUnit, SystemdAcceptsEveryOption) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  // The test's own executable serves as the command, because the verification also complains about
  // a program that does not exist.
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  auto text = UnitFileText({"Halvern Broker", "Halvern Broker", "Halvern on-premise broker agent", *exe});
  ASSERT_TRUE(text);
  // The file name matters: systemd takes the unit type from the ".service" suffix.
  const auto unit = dir.Path() / "halvern-broker.service";
  testing::WriteFile(unit, *text);
  const ProcessResult verified = RunProcess(util::Context::Background().WithTimeout(std::chrono::seconds(60)),
                                            {"/usr/bin/systemd-analyze", {"verify", unit.string()}, {}});
  EXPECT_FALSE(verified.error) << verified.stdErr;
  EXPECT_EQ(verified.stdErr, "");
}

// The service commands against a systemctl stand-in first on PATH, with unit files in a folder of
// the test's own.
class SystemdControl : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string at once, since the setenv below may invalidate the pointer from getenv.
    savedPath_ = path != nullptr ? path : "";
    setenv("PATH", (systemctl_.Dir().string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  std::string errorOf(const util::Status& s) { return s ? "" : s.error().Text(); }
  std::filesystem::path unitFile() const { return units_.Path() / "halvern-broker.service"; }
  // Forgets the calls made by the installation, so a test sees only those of the command it runs
  // next.
  void install() {
    ASSERT_TRUE(InstallService(*manager_));
    systemctl_.ClearCalls();
  }

  testing::SystemctlStandIn systemctl_;
  testing::TempDir units_;
  // Needs units_ to be constructed first. The manager is built before SetUp changes PATH, so it
  // has to look for systemctl when a command runs, not at construction.
  std::unique_ptr<ServiceManager> manager_ = NewSystemdManager(units_.Path());

 private:
  std::string savedPath_;
};

TEST_F(SystemdControl, InstallWritesAndEnablesTheUnitOnce) {
  ASSERT_TRUE(InstallService(*manager_));
  const auto exe = *ExecutablePath();
  EXPECT_EQ(ReadFile(unitFile()), unitFor("\"" + exe.string() + "\"", exe.parent_path().string()));
  EXPECT_EQ(systemctl_.Calls(), (std::vector<std::string>{"daemon-reload", "enable halvern-broker.service"}));

  // The second install must stop at the existing unit file, before it runs systemctl at all.
  systemctl_.ClearCalls();
  EXPECT_EQ(errorOf(InstallService(*manager_)), "service Halvern Broker already installed");
  EXPECT_TRUE(systemctl_.Calls().empty());
}

TEST_F(SystemdControl, AFailedEnableTakesTheUnitFileBack) {
  systemctl_.Fail("enable", "Failed to enable unit: access denied\n");
  EXPECT_EQ(errorOf(InstallService(*manager_)),
            "create service: systemctl enable halvern-broker.service: exit status 1: Failed to enable unit: "
            "access denied");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  // The second reload follows the deletion of the unit file, so that systemd drops the definition
  // it loaded before the enable failed.
  EXPECT_EQ(systemctl_.Calls(),
            (std::vector<std::string>{"daemon-reload", "enable halvern-broker.service", "daemon-reload"}));
}

TEST_F(SystemdControl, RemoveDisablesAndDeletesTheUnit) {
  install();
  ASSERT_TRUE(RemoveService(*manager_, util::SystemClock()));
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_EQ(systemctl_.Calls(),
            (std::vector<std::string>{"is-active halvern-broker.service", "disable halvern-broker.service",
                                      "daemon-reload"}));

  EXPECT_EQ(errorOf(RemoveService(*manager_, util::SystemClock())),
            "service Halvern Broker not installed: unit file " + unitFile().string() + " not found");
}

TEST_F(SystemdControl, RemoveStopsAnActiveUnitFirst) {
  install();
  // One state is used per is-active call. "active" makes removal send the stop, "deactivating" is
  // the answer right after it, and "inactive" on the next poll lets the disable go ahead.
  systemctl_.States({"active", "deactivating", "inactive"});
  ASSERT_TRUE(RemoveService(*manager_, util::SystemClock()));
  EXPECT_EQ(
      systemctl_.Calls(),
      (std::vector<std::string>{"is-active halvern-broker.service", "stop --no-block halvern-broker.service",
                                "is-active halvern-broker.service", "is-active halvern-broker.service",
                                "disable halvern-broker.service", "daemon-reload"}));
}

TEST_F(SystemdControl, StartDoesNotWaitForTheUnit) {
  // Nothing is installed yet, so the command fails on the absent unit file before it reaches
  // systemctl.
  EXPECT_EQ(errorOf(StartService(*manager_)),
            "open service Halvern Broker: unit file " + unitFile().string() + " not found");
  install();
  ASSERT_TRUE(StartService(*manager_));
  EXPECT_EQ(systemctl_.Calls(), (std::vector<std::string>{"start --no-block halvern-broker.service"}));

  systemctl_.Fail("start", "Job for halvern-broker.service failed.\n");
  EXPECT_EQ(errorOf(StartService(*manager_)),
            "start service: systemctl start --no-block halvern-broker.service: exit status 1: Job for "
            "halvern-broker.service failed.");
}

TEST_F(SystemdControl, StopWaitsUntilTheUnitIsInactive) {
  install();
  // "failed" ends the wait just as "inactive" does: the unit is no longer running. The first state
  // is read right after the stop call, the other two by polling.
  systemctl_.States({"deactivating", "deactivating", "failed"});
  ASSERT_TRUE(StopService(*manager_, util::SystemClock()));
  EXPECT_EQ(
      systemctl_.Calls(),
      (std::vector<std::string>{"stop --no-block halvern-broker.service", "is-active halvern-broker.service",
                                "is-active halvern-broker.service", "is-active halvern-broker.service"}));

  // A state outside the known ones is an error rather than a reason to keep waiting. It is
  // reported under the stop control because that step reads the state once itself.
  systemctl_.States({"maintenance"});
  EXPECT_EQ(errorOf(StopService(*manager_, util::SystemClock())),
            "send stop control: unexpected unit state \"maintenance\"");
}

TEST_F(SystemdControl, NoSystemctlMeansNoServiceManager) {
  // PATH now names only the unit folder, which contains no systemctl. TearDown puts the saved
  // value back. The failure comes while connecting, so no unit file may have been written.
  setenv("PATH", units_.Path().c_str(), 1);
  EXPECT_EQ(errorOf(InstallService(*manager_)),
            "connect to service manager: exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
}

}  // namespace
}  // namespace halvern::platform
