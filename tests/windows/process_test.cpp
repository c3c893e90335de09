/*
 * Runs RunProcess against real Windows processes: a helper program, batch files written into a
 * directory of the test's own, and a separate runner process that can be killed. The tests look at
 * how arguments survive quoting, how exit codes and start failures are told apart, how a bare name
 * is resolved, and whether a whole process tree ends. For the tree tests the child writes its
 * grandchild's process ID to a file; the test reads it there and polls until that process is gone.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "windows/test_dir.h"

namespace halvern::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// The helper program beside this test's executable.
std::string testChild() { return (testing::ExecutableDir() / "halvern_test_child.exe").string(); }

// Gives nothing while the file is missing or still empty, so a caller can poll with it until the
// writer has finished.
std::optional<DWORD> readPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  DWORD pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

bool processRunning(DWORD pid) {
  // SYNCHRONIZE is the one right that the wait needs. An ID that names no process makes the call
  // fail, which counts as not running.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  // An ended process can still be opened while somebody holds a handle to it, so opening it proves
  // nothing. Its handle is signalled from the end on; the zero timeout asks without blocking.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

class WindowsProcessTest : public ::testing::Test {
 protected:
  testing::TestDir dir_;
};

TEST_F(WindowsProcessTest, ArgumentsArriveUnchangedThroughTheCommandLine) {
  // Each entry is a case for the quoting: a blank, an empty argument, inner quotes, backslashes at
  // the end, a tab, and UTF-8 beyond ASCII.
  const std::vector<std::string> args = {"plain",         "two words",    "",          "say \"hi\"",
                                         "back\\slash\\", "trailing\\\\", "tab\there", "caf\xc3\xa9"};
  std::vector<std::string> childArgs = {"args"};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  auto result = RunProcess(util::Context::Background(), {testChild(), childArgs, {}});
  // The streamed message is evaluated only when the check fails, so error is dereferenced only
  // when it holds a value.
  ASSERT_EQ(result.error, std::nullopt) << result.error->Text();
  std::string expected;  // the child writes in text mode
  // The brackets make the empty argument visible, as "[]".
  for (const auto& a : args) expected += "[" + a + "]\r\n";
  EXPECT_EQ(result.stdOut, expected);
}

TEST_F(WindowsProcessTest, ExitCodeAndErrorOfAFailingChild) {
  auto result = RunProcess(util::Context::Background(), {testChild(), {"exit", "3"}, {}});
  // A child that ran and failed has both an exit code and an error; in the tests of a failed start
  // below the exit code stays empty.
  EXPECT_THAT(result.exitCode, Optional(3));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->Text(), "exit status 3");
}

TEST_F(WindowsProcessTest, BatchFileGetsQuotedArgumentsAndExtraEnvironment) {
  // The blank in the file name makes the script's path need quotes as well as its arguments.
  auto script = dir_.Path() / "show args.cmd";
  // "%~1" strips the quotes around an argument, so the output shows the bare value.
  testing::WriteText(script, "@echo off\r\necho 1=%~1\r\necho 2=%~2\r\necho v=%HALVERN_WIN_TEST%\r\n");
  // Unquoted, cmd.exe would split at the blank and at ",;=". (An "&" is safe between quotes too,
  // but wine's cmd.exe splits at it all the same.)
  auto result = RunProcess(util::Context::Background(),
                           {script.string(), {"a b", "c,d;e=f"}, {{"HALVERN_WIN_TEST", "set"}}});
  ASSERT_EQ(result.error, std::nullopt) << result.error->Text() << result.stdErr;
  EXPECT_EQ(result.stdOut, "1=a b\r\n2=c,d;e=f\r\nv=set\r\n");
}

TEST_F(WindowsProcessTest, BatchArgumentThatCmdWouldExpandIsRefused) {
  auto script = dir_.Path() / "noop.cmd";
  testing::WriteText(script, "@echo off\r\n");
  // cmd.exe expands %PATH% even between double quotes, so quoting cannot deliver this argument
  // unchanged. The empty exit code shows that nothing ran.
  auto result = RunProcess(util::Context::Background(), {script.string(), {"100%PATH%"}, {}});
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.exitCode, std::nullopt);
  EXPECT_THAT(result.error->Text(), HasSubstr("noop.cmd"));
}

TEST_F(WindowsProcessTest, BareNameIsFoundThroughPathAndPathExt) {
  testing::WriteText(dir_.Path() / "halvern-probe.cmd", "@echo off\r\necho found by name\r\n");
  testing::ScopedEnv path("PATH", dir_.Path().string() + ";" + testing::GetEnv("PATH"));
  // Locals are destroyed in reverse order: exeOnly below first puts back ".EXE;.CMD", then pathExt
  // restores the value from before the test.
  testing::ScopedEnv pathExt("PATHEXT", ".EXE;.CMD");
  auto result = RunProcess(util::Context::Background(), {"halvern-probe", {}, {}});
  ASSERT_EQ(result.error, std::nullopt) << result.error->Text();
  EXPECT_EQ(result.stdOut, "found by name\r\n");

  // Not a listed extension: not found, although the file is there.
  testing::ScopedEnv exeOnly("PATHEXT", ".EXE");
  auto missing = RunProcess(util::Context::Background(), {"halvern-probe", {}, {}});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.exitCode, std::nullopt);
}

TEST_F(WindowsProcessTest, DeadlineEndsTheChildAndItsGrandchild) {
  const auto pidFile = dir_.Path() / "grandchild.pid";
  auto ctx = util::Context::Background().WithTimeout(std::chrono::seconds(3));
  const auto started = std::chrono::steady_clock::now();
  auto result = RunProcess(ctx, {testChild(), {"tree", pidFile.string()}, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(result.error.has_value());
  // The child's tree mode itself returns 0, 10 or 11, so a 1 points to the child having been ended
  // from outside.
  EXPECT_THAT(result.exitCode, Optional(1));

  auto pid = readPid(pidFile);
  ASSERT_TRUE(pid) << "the child wrote no grandchild ID";
  const DWORD grandchild = *pid;
  // Termination of a job is asynchronous for the processes in it: allow it a moment.
  for (int i = 0; i < 100 && processRunning(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Left alone, the grandchild sleeps for 60 s. At most 30 s for the run and 100 polls of 50 ms (5
  // s) stay below that, so it cannot have ended by itself.
  EXPECT_FALSE(processRunning(grandchild));
}

// The system's text for a file that is no program names the file in place of its "%1".
TEST_F(WindowsProcessTest, AFileThatIsNoProgramIsNamedInTheError) {
  const auto bad = dir_.Path() / "not-a-program.exe";
  testing::WriteText(bad, "this is text, not a program");
  auto result = RunProcess(util::Context::Background(), {bad.string(), {}, {}});
  ASSERT_TRUE(result.error.has_value());
  const std::string text = result.error->Text();
  // The text quotes the program's path before the cause. Cutting after the quote, colon and blank
  // (3 characters) keeps that path from satisfying the check.
  const std::string cause = text.substr(text.find("\": ") + 3);
  EXPECT_THAT(cause, HasSubstr("not-a-program.exe")) << text;
  EXPECT_THAT(cause, ::testing::Not(HasSubstr("%1"))) << text;
}

// A broker that dies (taskkill /F, a crash) takes the script tree it runs with it.
TEST_F(WindowsProcessTest, TheTreeEndsWithTheProcessThatRunsIt) {
  const auto pidFile = dir_.Path() / "grandchild.pid";
  const std::wstring runner = (testing::ExecutableDir() / "halvern_test_runner.exe").wstring();
  // The line starts with the runner's path because the new process takes its argv[0] from there.
  // CreateProcessW may write to the buffer, hence a string that can be modified.
  std::wstring line =
      L"\"" + runner + L"\" \"" + win::Widen(testChild()) + L"\" \"" + pidFile.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(runner.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  std::optional<DWORD> grandchild;
  for (int i = 0; i < 600 && !grandchild; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    grandchild = readPid(pidFile);
  }
  ASSERT_TRUE(grandchild) << "the tree did not start";
  // Without this check, a tree that had already ended by itself would pass the last one.
  ASSERT_TRUE(processRunning(*grandchild));
  // The runner gets no chance to run any cleanup code, so the tree has to end without its help.
  TerminateProcess(pi.hProcess, 9);
  // Termination is only requested by the call above; the wait lets it complete before the polling
  // starts.
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 100 && processRunning(*grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(processRunning(*grandchild)) << "the script tree outlived the runner";
}

}  // namespace
}  // namespace halvern::platform
