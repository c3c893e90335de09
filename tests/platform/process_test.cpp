/*
 * Runs real scripts and programs through RunProcess, and through SpawnChild beneath it, and checks
 * what comes back. The exit code is empty when nothing was started, -1 when a signal ended the
 * child, and the child's own status otherwise; the error text gives the reason. The fixture's run
 * also checks after each call that no child is left unreaped. Whether a process outside the direct
 * children has ended is read from /proc, so the tests need Linux.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix/spawn_child.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It serves as the expected environment and is
// handed to SpawnChild.
extern char** environ;

namespace halvern::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// True once pid is not running any more: gone, or a zombie waiting for its new parent to reap it.
bool exitedOrZombie(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the pid exists. Any failure other than ESRCH
  // counts as still running.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one is sought; the state letter is two characters on. In "7 (a) b) Z 1" that gives Z. If
  // the process vanished before the read, the text is empty and the answer is false, which
  // notRunning puts right on its next try.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// A killed process closes its descriptors a moment before it turns into a zombie, so the run may
// return while the kernel is still tearing it down: allow for that, within a bound.
bool notRunning(pid_t pid) {
  // 500 tries 10 ms apart: about 5 s at most.
  for (int i = 0; i < 500; ++i) {
    if (exitedOrZombie(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every child has been reaped: nothing is left to wait for.
void expectNoChildLeft() {
  errno = 0;
  // With WNOHANG the call returns 0 for a child still running and a pid for a zombie, so -1 with
  // ECHILD proves there is neither. The test process must have no other children of its own.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path.string();
  }
  ProcessResult run(const ProcessSpec& spec, const util::Context& ctx = util::Context::Background()) {
    auto result = RunProcess(ctx, spec);
    expectNoChildLeft();
    return result;
  }

  testing::TempDir dir_;
};

// Spaces and trailing newlines are part of the output and must survive.
TEST_F(ProcessTest, SuccessCapturesBothStreamsUntrimmed) {
  auto result = run({script("ok.sh", "printf ' out \\n\\n'\nprintf 'err' >&2\n"), {}, {}});
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_THAT(result.exitCode, Optional(0));
  EXPECT_EQ(result.stdOut, " out \n\n");
  EXPECT_EQ(result.stdErr, "err");
}

TEST_F(ProcessTest, ScriptStillOpenForWritingForAMomentStarts) {
  // What a freshly downloaded script meets when another thread is starting a child at that instant.
  auto path = script("fresh.sh", "echo fresh\n");
  // Linux refuses to exec a file that is open for writing (ETXTBSY). The handle is closed after 5
  // ms, so a start that comes sooner has to be tried again.
  int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::jthread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(writer);
  });
  auto result = run({path, {}, {}});
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.stdOut, "fresh\n");
}

TEST_F(ProcessTest, NonZeroExitKeepsStatusAndStreams) {
  auto result = run({script("three.sh", "echo out\necho err >&2\nexit 3\n"), {}, {}});
  EXPECT_THAT(result.exitCode, Optional(3));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "exit status 3");
  EXPECT_EQ(result.stdOut, "out\n");
  EXPECT_EQ(result.stdErr, "err\n");
}

// The shell signals itself and does not reach the sleep. What it wrote before is still returned.
TEST_F(ProcessTest, ChildKilledBySignalHasNoExitStatus) {
  auto result = run({script("term.sh", "echo before\nkill -TERM $$\nsleep 5\n"), {}, {}});
  EXPECT_THAT(result.exitCode, Optional(-1));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "signal: terminated");
  EXPECT_EQ(result.stdOut, "before\n");
}

TEST_F(ProcessTest, ArgumentsArriveUnchangedAndStdinIsEmpty) {
  // printf repeats its format for each argument, so the brackets show where each begins and ends,
  // even an empty one. cat then copies standard input: it ends at once and adds nothing only
  // because that input is empty.
  auto path = script("args.sh", "printf '[%s]' \"$@\"\ncat\n");
  auto result = run({path, {"a b", "", "\"q\"", "it's", "C:\\x\\y", "*"}, {}});
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.stdOut, "[a b][][\"q\"][it's][C:\\x\\y][*]");
}

TEST_F(ProcessTest, FloodOnBothStreamsIsReadWithoutDeadlock) {
  // stderr fills first: a reader that drained stdout alone would wait for ever.
  constexpr int kBytes = 6 * 1024 * 1024;
  // 6 MiB is far more than a pipe holds, so each writer blocks until someone reads. The closing
  // "tail" on stderr accounts for the 5 extra bytes below.
  auto path =
      script("flood.sh", "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' e >&2\n" + "head -c " +
                             std::to_string(kBytes) + " /dev/zero | tr '\\0' o\n" + "echo tail >&2\n");
  auto result = run({path, {}, {}});
  EXPECT_EQ(result.error, std::nullopt);
  ASSERT_EQ(result.stdOut.size(), static_cast<std::size_t>(kBytes));
  ASSERT_EQ(result.stdErr.size(), static_cast<std::size_t>(kBytes) + 5);
  EXPECT_EQ(result.stdOut.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result.stdErr.substr(kBytes), "tail\n");
}

TEST_F(ProcessTest, EnvironmentIsInheritedUnchangedWithoutExtraVariables) {
  ::setenv("HALVERN_PROCESS_TEST", "inherited", 1);
  auto result = run({"/usr/bin/env", {}, {}});
  // env prints its variables in the order it received them, so comparing the whole text checks the
  // order too.
  std::ostringstream expected;
  for (char** e = environ; *e != nullptr; ++e) expected << *e << "\n";
  EXPECT_EQ(result.stdOut, expected.str());
}

TEST_F(ProcessTest, ExtraVariableReplacesInheritedOneForThatChildOnly) {
  const char* ownPath = std::getenv("PATH");
  ASSERT_NE(ownPath, nullptr);
  auto result = run({"/usr/bin/env", {}, {{"PATH", "/nowhere"}, {"HALVERN_EXTRA", "x=y"}}});
  // The newline in front ties the match to the start of a line, so a variable whose name merely
  // ends in PATH does not count.
  EXPECT_THAT(result.stdOut, HasSubstr("\nPATH=/nowhere\n"));
  EXPECT_THAT(result.stdOut, HasSubstr("\nHALVERN_EXTRA=x=y\n"));
  EXPECT_THAT(result.stdOut, ::testing::Not(HasSubstr(std::string("PATH=") + ownPath)));
  // Names are case-sensitive here: "path" is a variable of its own.
  auto lower = run({"/usr/bin/env", {}, {{"path", "/lower"}}});
  EXPECT_THAT(lower.stdOut, HasSubstr(std::string("PATH=") + ownPath));
  EXPECT_THAT(lower.stdOut, HasSubstr("path=/lower"));
  // The replacement was made for the child; the test's own environment must be untouched.
  EXPECT_STREQ(std::getenv("PATH"), ownPath);
}

// Descriptors open in "ls -l /proc/self/fd" output, by number, with what each points to; ls's
// own handle on the directory it lists is left out.
std::map<int, std::string> descriptorsListed(const std::string& lsOutput) {
  std::map<int, std::string> fds;
  std::istringstream lines(lsOutput);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    // Skips lines that are no links, such as the total at the top.
    if (arrow == std::string::npos) continue;
    // The arrow text begins with a space itself, so the search back starts one character earlier.
    // In "... 00:00 1 -> pipe:[5]" it finds the space before the 1, and the number lies between
    // the two.
    auto number = line.rfind(' ', arrow - 1);
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    fds[std::stoi(line.substr(number + 1, arrow - number - 1))] = target;
  }
  return fds;
}

std::set<int> numbersOf(const std::map<int, std::string>& fds) {
  std::set<int> numbers;
  for (const auto& [fd, target] : fds) numbers.insert(fd);
  return numbers;
}

// Descriptors another part of the broker left open across exec: the sockets of libraries that
// do not ask for close-on-exec look like these.
class InheritableDescriptors {
 public:
  // pipe and socket are called without close-on-exec flags, so a plain exec would hand all three
  // descriptors to the child.
  InheritableDescriptors() {
    EXPECT_EQ(::pipe(pipe_), 0);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(socket_, 0);
  }
  ~InheritableDescriptors() {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::close(socket_);
  }

 private:
  int pipe_[2] = {-1, -1};
  int socket_ = -1;
};

TEST_F(ProcessTest, ChildHoldsOnlyItsThreeStandardStreams) {
  // Must live until the child has listed its descriptors, or there would be nothing to leak.
  InheritableDescriptors open;
  auto result = run({"/bin/ls", {"-l", "/proc/self/fd"}, {}});
  ASSERT_EQ(result.error, std::nullopt) << result.stdErr;
  auto fds = descriptorsListed(result.stdOut);
  EXPECT_EQ(numbersOf(fds), (std::set<int>{0, 1, 2})) << result.stdOut;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_THAT(fds[1], ::testing::StartsWith("pipe:"));
  EXPECT_THAT(fds[2], ::testing::StartsWith("pipe:"));
}

// Where the C library cannot close descriptors in posix_spawn, fork and exec do it by hand.
TEST_F(ProcessTest, EitherWayOfStartingClosesEveryOtherDescriptor) {
  InheritableDescriptors open;
  for (SpawnMethod method : {SpawnMethod::Preferred, SpawnMethod::ForkExec}) {
    SCOPED_TRACE(method == SpawnMethod::Preferred ? "posix_spawn" : "fork and exec");
    int out[2];
    // Close-on-exec here, so the child should see the pipe only as its streams 1 and 2.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Output on the same pipe for both streams: ls writes nothing to its standard error here.
    std::string program = "/bin/ls";
    std::string option = "-l";
    std::string dir = "/proc/self/fd";
    // exec wants writable, null-terminated pointers, hence the named strings, which must outlive
    // the call.
    char* argv[] = {program.data(), option.data(), dir.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(SpawnChild(pid, program.c_str(), argv, environ, out[1], out[1], method), 0);
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    // read returns 0 only when no write end is open any more, which is why the test's own was
    // closed first. Otherwise this loop would wait for ever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    // SpawnChild leaves the reaping of a started child to its caller.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    EXPECT_EQ(numbersOf(descriptorsListed(listing)), (std::set<int>{0, 1, 2})) << listing;
  }
  // A start that fails before exec reports why, and leaves no child behind.
  char* argv[] = {nullptr};
  for (SpawnMethod method : {SpawnMethod::Preferred, SpawnMethod::ForkExec}) {
    pid_t pid = -1;
    // The reason is the return value, not errno. Both methods must give the same one, although
    // with fork the failure happens in the child.
    EXPECT_EQ(SpawnChild(pid, (dir_ / "absent").c_str(), argv, environ, 1, 2, method), ENOENT);
  }
  expectNoChildLeft();
}

TEST_F(ProcessTest, ProgramThatCannotStartIsAnErrorWithoutExitCode) {
  // A bare name is looked up in PATH and a name with a slash is started as given, so the two
  // failures read differently.
  auto missing = run({"halvern-no-such-program", {}, {}});
  EXPECT_EQ(missing.exitCode, std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "exec: \"halvern-no-such-program\": executable file not found in $PATH");

  auto missingPath = run({(dir_ / "absent.sh").string(), {}, {}});
  EXPECT_EQ(missingPath.exitCode, std::nullopt);
  ASSERT_TRUE(missingPath.error);
  EXPECT_EQ(missingPath.error->Text(),
            "start \"" + (dir_ / "absent.sh").string() + "\": no such file or directory");

  testing::WriteFile(dir_ / "plain.txt", "echo hi\n", 0644);
  auto notExecutable = run({(dir_ / "plain.txt").string(), {}, {}});
  EXPECT_EQ(notExecutable.exitCode, std::nullopt);
  ASSERT_TRUE(notExecutable.error);
  EXPECT_THAT(notExecutable.error->Text(), HasSubstr("permission denied"));
}

TEST_F(ProcessTest, DeadlineEndsTheChildAndItsGrandchild) {
  auto pidFile = dir_ / "grandchild.pid";
  // The grandchild keeps stdout open; only ending the whole group lets the run finish.
  auto path = script("tree.sh", "sleep 300 &\necho $! > '" + pidFile.string() + "'\necho started\nwait\n");
  auto ctx = util::Context::Background().WithTimeout(std::chrono::seconds(1));
  auto result = run({path, {}, {}}, ctx);
  // The result only tells of the kill; that the time limit caused it has to be asked of the
  // context.
  EXPECT_TRUE(ctx.Err() && ctx.Err()->Is(util::ErrorKind::DeadlineExceeded));
  EXPECT_THAT(result.exitCode, Optional(-1));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "signal: killed");
  EXPECT_EQ(result.stdOut, "started\n");
  pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  EXPECT_TRUE(notRunning(grandchild));
}

TEST_F(ProcessTest, ProcessThatLeftTheGroupCannotHoldTheRunOpen) {
  auto pidFile = dir_ / "escaped.pid";
  // setsid puts sleep outside the script's process group while it still holds the output pipe, so
  // killing the group brings no end of file. A background job is no group leader, so setsid need
  // not fork and $! stays the pid of sleep.
  auto path = script("escape.sh", "setsid sleep 300 &\necho $! > '" + pidFile.string() + "'\nwait\n");
  auto ctx = util::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto result = run({path, {}, {}}, ctx);
  // The run does not reach this process, so the test ends it itself.
  pid_t escaped = std::stoi(testing::ReadFile(pidFile));
  ::kill(escaped, SIGKILL);
  EXPECT_THAT(result.exitCode, Optional(-1));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "signal: killed");
}

TEST_F(ProcessTest, CancellationEndsTheChild) {
  auto ctx = util::Context::Background().WithCancel();
  auto marker = dir_ / "started";
  auto path = script("slow.sh", "touch '" + marker.string() + "'\nexec sleep 300\n");
  // Cancels only once the marker shows that the script runs; sooner, the start itself would be
  // refused. ctx is a copy, but cancelling it reaches the run. If the script does not start, the
  // jthread's destructor requests a stop, which ends the loop.
  std::jthread canceller([ctx, marker](const std::stop_token& stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(marker)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.Cancel();
  });
  auto result = run({path, {}, {}}, ctx);
  EXPECT_THAT(result.exitCode, Optional(-1));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "signal: killed");
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  auto ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  auto marker = dir_ / "ran";
  auto result = run({script("mark.sh", "touch '" + marker.string() + "'\n"), {}, {}}, ctx);
  EXPECT_EQ(result.exitCode, std::nullopt);
  ASSERT_TRUE(result.error);
  // The error is the context's own, not one from a failed start, and the missing marker shows that
  // the script did not run.
  EXPECT_TRUE(result.error->Is(util::ErrorKind::Cancelled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, ChildClosingItsStreamsEarlyIsStillWaitedFor) {
  // Both streams reach end of file about 0.2 s before the exit. Taking that for the end of the
  // child would lose status 4.
  auto result = run({script("close.sh", "echo early\nexec >&- 2>&-\nsleep 0.2\nexit 4\n"), {}, {}});
  EXPECT_THAT(result.exitCode, Optional(4));
  EXPECT_EQ(result.stdOut, "early\n");
}

}  // namespace
}  // namespace halvern::platform
