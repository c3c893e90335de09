/*
 * Spawns a program with its output sent to files in a temporary directory, polls until it ends or
 * the time limit passes, then turns the wait status and the files into a BrokerRun. Files, unlike
 * pipes, need no reader while the program runs, so a long output cannot block it.
 */
#include "broker_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(30);

}  // namespace

BrokerRun RunProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                     OutputStreams streams) {
  TempDir capture;
  const std::string outPath = (capture / "stdout").string();
  const std::string errPath = (capture / "stderr").string();

  std::vector<std::string> argStore{exe.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  const char* path = std::getenv("PATH");
  if (path != nullptr && !env.contains("PATH")) envStore.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  // argv and envp point into the strings of the two stores, so these must be complete first: a
  // later push_back could move the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads standard input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (auto [fd, target, file] :
       {std::tuple{1, streams.out, &outPath}, std::tuple{2, streams.err, &errPath}}) {
    if (target == StreamTarget::Captured) {
      posix_spawn_file_actions_addopen(&actions, fd, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (target == StreamTarget::Full) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  // The program is started after this change of directory, so a relative exe would be looked up
  // from cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe.string() + " failed");

  BrokerRun run;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << exe << " did not end within the time limit";
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child and
      // fills wstatus for the decoding below.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 2 gives status 2 and signal 0; a run killed at the limit gives status -1 and
  // signal 9.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  // The other targets create no capture file, so there is nothing to read for them.
  if (streams.out == StreamTarget::Captured) run.out = ReadFile(outPath);
  if (streams.err == StreamTarget::Captured) run.err = ReadFile(errPath);
  return run;
}

}  // namespace halvern::testing
