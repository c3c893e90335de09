// Every process a script starts ends with its run, also one that starts its own session or loses
// its parent; a script that leaves something running is answered when it ends. Each test case
// runs in a process of its own under ctest: containment is chosen once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace halvern::platform {
namespace {

using ::testing::Optional;
using namespace std::chrono_literals;

// Gone, or a zombie that nobody will ever run again.
bool ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ContainmentTest : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    auto path = dir_ / "script.sh";
    testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path.string();
  }
  pid_t pidIn(const std::string& name) {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / name); ++i) std::this_thread::sleep_for(10ms);
    return std::stoi(testing::ReadFile(dir_ / name));
  }
  std::string pidFile(const std::string& name) { return (dir_ / name).string(); }

  // A script that exits at once with 0 and leaves a process holding its standard output, in its
  // process group or in a session of its own: answered when it exits, not when the context ends.
  // Without containment one in a session of its own is beyond reach once the script has gone.
  void expectAnsweredAtExit(bool contained) {
    for (const std::string how : {"", "setsid "}) {
      const std::string file = "bg" + std::to_string(how.size());
      auto ctx = util::Context::Background().WithTimeout(30s);
      auto result =
          RunProcess(ctx, {script(how + "sh -c 'echo $$ > " + pidFile(file) + ".new; mv " + pidFile(file) +
                                  ".new " + pidFile(file) + "; exec sleep 300' &\n" + "while [ ! -e " +
                                  pidFile(file) + " ]; do sleep 0.01; done\necho done\n"),
                           {},
                           {}});
      EXPECT_FALSE(ctx.Done()) << how << "waited for the background process";
      EXPECT_THAT(result.exitCode, Optional(0)) << how;
      EXPECT_FALSE(result.error) << how << (result.error ? result.error->Text() : "");
      EXPECT_EQ(result.stdOut, "done\n") << how;
      const pid_t left = pidIn(file);
      if (contained || how.empty()) {
        EXPECT_TRUE(ended(left)) << how;
      }
      ::kill(left, SIGKILL);
    }
  }

  // A script that left an orphan in a session of its own, then ran past its time limit.
  void expectOrphanEndedWithItsRun() {
    auto ctx = util::Context::Background().WithTimeout(1s);
    auto result = RunProcess(
        ctx, {script("(setsid sh -c 'echo $$ > " + pidFile("orphan") + ".new; mv " + pidFile("orphan") +
                     ".new " + pidFile("orphan") + "; exec sleep 300' >/dev/null 2>&1 &)\nsleep 300\n"),
              {},
              {}});
    EXPECT_TRUE(ctx.Done());
    EXPECT_THAT(result.exitCode, Optional(-1));
    EXPECT_TRUE(ended(pidIn("orphan")));
  }

  testing::TempDir dir_;
};

TEST_F(ContainmentTest, WithoutContainmentAScriptIsStillAnsweredWhenItExits) { expectAnsweredAtExit(false); }

TEST_F(ContainmentTest, AsSubreaperOrphansEndWithTheirRunAndAreReaped) {
  ContainChildProcesses();
  expectAnsweredAtExit(true);
  expectOrphanEndedWithItsRun();
  // The orphans were ended and reaped: no zombie of theirs is left to the broker.
  RunProcess(util::Context::Background(), {"/bin/true", {}, {}});
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    EXPECT_FALSE(ppid == ::getpid() && state == 'Z') << "unreaped child " << entry.path();
  }
}

// A cgroup of the test's own, as systemd's Delegate=yes gives the broker: possible as root with a
// writable cgroup v2 hierarchy.
TEST_F(ContainmentTest, InADelegatedCgroupEveryProcessOfARunEndsWithIt) {
  std::string mount;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, dir, type, rest; mounts >> device >> dir >> type && std::getline(mounts, rest);) {
    if (type == "cgroup2") mount = dir;
  }
  const std::string own = mount + "/halvern-containment-test-" + std::to_string(::getpid());
  if (mount.empty() || ::mkdir(own.c_str(), 0755) != 0) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
  std::string previous;
  {
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
      if (line.rfind("0::", 0) == 0) previous = mount + line.substr(3);
    }
  }
  std::ofstream(own + "/cgroup.procs") << ::getpid() << std::flush;
  ContainChildProcesses();
  expectAnsweredAtExit(true);
  expectOrphanEndedWithItsRun();
  std::size_t runCgroups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(own))
    runCgroups += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(runCgroups, 0u) << "each run's cgroup is removed";
  std::ofstream(previous + "/cgroup.procs") << ::getpid() << std::flush;
  ::rmdir(own.c_str());
}

}  // namespace
}  // namespace halvern::platform
