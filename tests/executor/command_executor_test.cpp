/*
 * Runs real programs and shell scripts through CommandExecutor and checks the exit code, the two
 * output streams and the errors that come back. The fixture writes scripts into a temporary
 * directory and calls Execute() with a background context, so those runs end by their own exit, a
 * signal or the time limit. A run that exits with a bad code or dies of a signal is an ordinary
 * result, while a program that cannot start or overruns its limit throws BrokerError. The last
 * test covers DecodeEnvironment(), which builds the variables from a request.
 */
#include "executor/command_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "model/broker_error.h"
#include "support/temp_dir.h"

namespace halvern::executor {
namespace {

class CommandExecutorTest : public ::testing::Test {
 protected:
  // The shebang line and mode 0755 let the file run directly as a program, so the returned path
  // can go straight into a command line.
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path.string();
  }
  model::ExecutionResult execute(const std::string& command, const model::StringMap& env = {},
                                 std::int64_t timeoutSeconds = 10) {
    return exec_.Execute(util::Context::Background(), command, env, timeoutSeconds);
  }

  CommandExecutor exec_;
  testing::TempDir dir_;
};

TEST_F(CommandExecutorTest, CommandWithoutTokensRunsNothing) {
  for (std::string command : {"", "   ", " \t\r\n "}) {
    auto result = execute(command);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.stdErr, "empty command");
    EXPECT_EQ(result.stdOut, "");
  }
}

TEST_F(CommandExecutorTest, NonZeroExitIsAResultWithBothStreams) {
  auto result = execute(script("three.sh", "echo out\necho err >&2\nexit 3\n"));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.stdOut, "out\n");
  EXPECT_EQ(result.stdErr, "err\n");
  EXPECT_FALSE(result.Success());
}

TEST_F(CommandExecutorTest, QuotedProgramPathAndArgumentsKeepTheirBlanks) {
  std::filesystem::create_directories(dir_ / "with blank");
  auto path = script("with blank/args.sh", "printf '[%s]' \"$@\"\n");
  // The script prints each argument in brackets, which shows where tokens begin and end. Quotes
  // around a run with blanks are removed, backslashes stay as they are, and the empty pair arrives
  // as two quote characters, hence the last [""].
  auto result = execute("\"" + path + "\" -File 'C:\\s p\\a.ps1' x \"\"");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdOut, "[-File][C:\\s p\\a.ps1][x][\"\"]");
}

TEST_F(CommandExecutorTest, HugeTimeLimitDoesNotEndTheRunAtOnce) {
  // This many seconds does not fit into 64 bits as nanoseconds. A limit that wrapped round to a
  // negative value would end the run before the script printed.
  auto result = execute(script("quick.sh", "echo done\n"), {}, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdOut, "done\n");
}

TEST_F(CommandExecutorTest, ChildKilledBySignalHasExitCodeMinusOne) {
  // $$ is the shell's own process id. A process ended by SIGKILL has no exit status to report, so
  // the result carries -1.
  auto result = execute(script("term.sh", "kill -KILL $$\n"));
  EXPECT_EQ(result.exitCode, -1);
}

TEST_F(CommandExecutorTest, RequestVariableReplacesInheritedOneForThatChildOnly) {
  const std::string printPath = "sh -c 'printf %s \"$PATH\"'";
  EXPECT_EQ(execute(printPath, {{"PATH", "/custom/bin"}}).stdOut, "/custom/bin");
  // A second run without request variables shows that the first one left this process's own
  // environment alone.
  EXPECT_EQ(execute(printPath).stdOut, std::getenv("PATH"));
}

TEST_F(CommandExecutorTest, OutputBeyondTheLimitsIsCountedButNotKept) {
  const std::size_t three = std::size_t{3} << 20;
  // Each stream gets 3 MiB, far more than a pipe holds. If reading stopped at the limit, head
  // would block on a full pipe and exit code 4 would never arrive.
  auto result = execute("sh -c 'head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2; exit 4'");
  EXPECT_EQ(result.exitCode, 4) << "the child ran to its end: nothing it wrote was left unread";
  EXPECT_EQ(result.stdOut, std::string(kMaxStdOutBytes, '\0'));
  EXPECT_EQ(result.stdOutBytes, three);
  // Standard error gets a marker when it is cut, and its number is the full count written, not the
  // count dropped. Standard output is cut without a marker; its full count is in stdOutBytes.
  EXPECT_EQ(result.stdErr, std::string(kMaxStdErrBytes, '\0') + "...[cut: 3145728 bytes]");

  result = execute("sh -c 'printf small; printf err >&2'");
  EXPECT_EQ(result.stdOut, "small");
  EXPECT_EQ(result.stdOutBytes, 5u);
  EXPECT_EQ(result.stdErr, "err");
}

TEST_F(CommandExecutorTest, ScriptsNeverSeeTheBrokersSecretSettings) {
  struct Var {
    const char* name;
    bool passed;
  };
  // Secret names match whole and without regard to case: the lower-case proxy password is held
  // back, but the name ending in _GENERATOR passes although it begins with a secret name.
  const Var vars[] = {{"HALVERN_BROKER_AUTH_TOKEN", false},
                      {"halvern_broker_proxy_password", false},
                      {"HALVERN_BROKER_CACHE_PATH", true},
                      {"HALVERN_BROKER_AUTH_TOKEN_GENERATOR", true},
                      {"OTHER_TOKEN", true}};
  for (const auto& v : vars) ::setenv(v.name, "s3cret", 1);
  for (const model::StringMap& extra : {model::StringMap{}, model::StringMap{{"REQUEST_VAR", "1"}}}) {
    const std::string printed = execute("env", extra).stdOut;
    for (const auto& v : vars) {
      // The equals sign after the name keeps HALVERN_BROKER_AUTH_TOKEN from being found inside
      // HALVERN_BROKER_AUTH_TOKEN_GENERATOR=s3cret.
      EXPECT_EQ(printed.find(std::string(v.name) + "=s3cret") != std::string::npos, v.passed)
          << v.name << (extra.empty() ? " (no request variables)" : " (with request variables)");
    }
  }
  for (const auto& v : vars) ::unsetenv(v.name);
}

TEST_F(CommandExecutorTest, ConcurrentRunsKeepTheirOwnStreamsAndEnvironment) {
  auto path = script("echo.sh", "printf '%s' \"$1\"\nprintf '%s' \"$RUN_ID\" >&2\nexit \"$1\"\n");
  constexpr int kThreads = 8;
  constexpr int kRuns = 5;
  // Each thread writes only its own slot, so no lock is needed. The slots are read after the inner
  // block has joined the threads.
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          // Ids run from 0 to 39 without repeats (thread 2, run 3 gives 13), so a stream, variable
          // or exit code taken from another run shows as a mismatch.
          std::string id = std::to_string(t * kRuns + i);
          auto result = execute(path + " " + id, {{"RUN_ID", "run-" + id}});
          if (result.stdOut != id || result.stdErr != "run-" + id || result.exitCode != std::stoi(id) % 256) {
            failures[t] += id + ": " + result.stdOut + "/" + result.stdErr + " ";
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(CommandExecutorTest, ProgramThatDoesNotExistThrows) {
  try {
    execute("halvern-no-such-program --flag");
    FAIL() << "no exception";
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Message(),
              "Executing command: halvern-no-such-program --flag failed with exception: exec: "
              "\"halvern-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(e.Status(), model::Status::Fail);
    EXPECT_EQ(e.Reason(), model::ErrorReason::CommandExecution);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Text(), e.Message() + ": " + e.Cause()->Text());
  }
}

TEST_F(CommandExecutorTest, TimeLimitEndsScriptAndGrandchild) {
  auto pidFile = dir_ / "grandchild.pid";
  // The shell starts a background sleep, records its process id and waits, so both are alive when
  // the two seconds are over. Killing the shell alone would leave the sleep running.
  auto path = script("sleepy.sh", "sleep 300 &\necho $! > '" + pidFile.string() + "'\nwait\n");
  try {
    execute(path, {}, 2);
    FAIL() << "no exception";
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Message(), "Process executing command did not complete within 2 seconds.");
    EXPECT_EQ(e.Status(), model::Status::Fail);
    EXPECT_EQ(e.Reason(), model::ErrorReason::CommandExecution);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Cause()->Text(), "signal: killed");
  }
  pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  bool gone = false;
  // A killed process closes its pipes a moment before it is a zombie; allow for the teardown.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process counts as gone when its id is unknown or when its state, the field after the
    // name in brackets, is Z: a zombie is dead but not yet reaped.
    gone = (::kill(grandchild, 0) != 0 && errno == ESRCH) || text.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(CommandExecutorTest, TheStopContextEndsARunWhateverItsCallerGave) {
  const auto stop = util::Context::Background().WithCancel();
  // The stop context belongs to the executor, while the calls below pass a background context that
  // never ends, so only the stop can cut the 300 seconds short.
  const CommandExecutor stoppable(stop);
  auto path = script("long.sh", "sleep 300\n");
  std::jthread stopper([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // Killed like a child that died of a signal.
  EXPECT_EQ(stoppable.Execute(util::Context::Background(), path, {}, 300).exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // A run that would begin after the stop does not start.
  EXPECT_THROW(stoppable.Execute(util::Context::Background(), path, {}, 300), model::BrokerError);
}

TEST(DecodeEnvironmentTest, EncryptedValuesReplaceDecodedOnesInACopy) {
  model::Request request;
  request.environment = {{"A", "aGVsbG8="}, {"B", "eA=="}, {"BAD", "!!"}, {"EMPTY", ""}};
  // Encrypted values are taken as they stand, with no base64 step, and win over a plain variable
  // of the same name: B becomes secret, not x. BAD and EMPTY drop out.
  request.encryptedEnvironment = {{"B", "secret"}, {"C", "undecryptable-as-received"}};
  auto env = DecodeEnvironment(request);
  EXPECT_EQ(env, (model::StringMap{{"A", "hello"}, {"B", "secret"}, {"C", "undecryptable-as-received"}}));
  // Adding to the returned map must not reach the request, whose own decoded variables are
  // compared next.
  env["BROKER_INJECTED_SCAN_OUTPUT_PATH"] = "/x";
  EXPECT_EQ(request.DecodedEnvironment(), (model::StringMap{{"A", "hello"}, {"B", "x"}}));
  EXPECT_EQ(DecodeEnvironment(model::Request{}), model::StringMap{});
}

}  // namespace
}  // namespace halvern::executor
