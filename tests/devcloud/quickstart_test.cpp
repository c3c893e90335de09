#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_run.h"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

// Building a second copy of the broker takes most of it when ccache is cold.
constexpr auto kReachTheLog = 25min;
constexpr auto kStop = 60s;

// The script of the README's first command, in its own process group as a terminal would run
// it, so that SIGINT can go to the whole group as Ctrl+C does.
class Terminal {
 public:
  Terminal(const std::filesystem::path& script, const std::filesystem::path& output) : output_(output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execlp("bash", "bash", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Interrupt() { ::kill(-pid_, SIGINT); }
  // The exit status once the script has ended within the limit; nothing otherwise.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Output() const { return ReadFile(output_); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

// A clean clone of the sources as they stand: the tracked and the new files, nothing ignored
// (no build folder).
void cleanCopy(const std::filesystem::path& to, const std::filesystem::path& log) {
  std::filesystem::create_directories(to);
  const std::string command = "cd '" + std::string(HALVERN_SOURCE_DIR) +
                              "' && git ls-files -co --exclude-standard -z | "
                              "tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C '" +
                              to.string() + "'";
  ASSERT_EQ(RunProgram({"bash", "-c", command}, log), 0) << ReadFile(log);
  ASSERT_TRUE(std::filesystem::exists(to / "scripts" / "quickstart.sh"));
}

TEST(QuickStart, ReachesBothResponsesAndStopsCleanlyOnCtrlC) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the quick start builds its own broker; a sanitizer build of the test adds nothing";
#endif
  TempDir tmp;
  const auto clone = tmp / "halvern";
  cleanCopy(clone, tmp / "copy.log");
  Terminal terminal(clone / "scripts" / "quickstart.sh", tmp / "terminal.out");
  // Should the script not stop it, the cloud (in a session of its own) is stopped here.
  struct CloudGuard {
    std::filesystem::path state;
    ~CloudGuard() {
      auto j = nlohmann::json::parse(ReadFile(state), nullptr, false);
      if (j.is_object() && j.value("pid", 0) > 0) ::kill(j.value("pid", 0), SIGTERM);
    }
  } guard{clone / "build" / "devcloud" / "devcloud.json"};

  const auto until = std::chrono::steady_clock::now() + kReachTheLog;
  while (terminal.Output().find("the broker's log follows") == std::string::npos && terminal.Running() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1s);
  const std::string demo = terminal.Output();
  ASSERT_TRUE(LinesMatch(
      "quickstart: local cloud up in build/devcloud ...\n"
      "quickstart: broker registered; ...\n"
      "CHECKOUT demo/admin sent to devcloud-broker-1 as ...\n"
      "response from devcloud-broker-1 after ... s\n"
      "  status        SUCCESS\n"
      "  credential    {\"username\":\"demo-user\",\"password\":\"...\"}\n"
      "SCAN demo/inventory sent to devcloud-broker-1 as ...\n"
      "  status        SUCCESS\n"
      "  filename      .../build/devcloud/cache/demo-inventory-SCAN-...-out.json\n"
      "UPLOAD .../build/devcloud/cache/demo-inventory-SCAN-...-out.json sent to ...\n"
      "  status        SUCCESS\n"
      "arrived at the storage endpoint:\n"
      "    {\"host\":...}\n"
      "More requests, from a second terminal: build/default/halvern-devcloud send build/devcloud ...\n"
      "The real service instead: Ctrl+C, then ... bash scripts/run.sh\n"
      "quickstart: the broker's log follows; Ctrl+C stops the broker and the local cloud",
      demo))
      << demo;

  // The broker keeps running with its log on the terminal until Ctrl+C.
  ASSERT_TRUE(WaitForFileText(tmp / "terminal.out", "msg=\"broker response\"", 30s)) << terminal.Output();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(terminal.Running()) << terminal.Output();
  terminal.Interrupt();
  const auto status = terminal.WaitExit(kStop);
  const std::string all = terminal.Output();
  ASSERT_TRUE(status.has_value()) << all;
  EXPECT_EQ(*status, 0) << all;
  EXPECT_TRUE(
      LinesMatch("...msg=\"Received signal, initiating shutdown\" signal=interrupt...\n"
                 "...msg=\"Server access broker shutdown successful.\"\n"
                 "quickstart: the broker and the local cloud have stopped",
                 all))
      << all;
  const auto cloud = ReadFile(clone / "build" / "devcloud" / "devcloud.out");
  EXPECT_TRUE(LinesMatch("... stopping (interrupt)\n... local cloud stopped", cloud)) << cloud;
  EXPECT_FALSE(std::filesystem::exists(clone / "build" / "devcloud" / "devcloud.json"));
}

}  // namespace
}  // namespace halvern::testing
