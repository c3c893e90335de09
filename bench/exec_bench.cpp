// Spawning and reaping a trivial script through CommandExecutor::Execute, against a plain
// posix_spawn + waitpid of the same script: the cost of tokenizing, pipes, capture, the process
// group and the deadline on top of the bare spawn.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "executor/command_executor.h"
#include "platform/process.h"

extern char** environ;

namespace {

using halvern::executor::CommandExecutor;

// A trivial script in a fresh temporary directory, removed at exit.
const std::string& trivialScript() {
  static const std::string kPath = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "halvern-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string script = dir + "/true.sh";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(trivialScript()).parent_path()); });
    return script;
  }();
  return kPath;
}

void runExecuteCtx(const CommandExecutor& exec) {
  auto result = exec.Execute(halvern::util::Context::Background(), trivialScript(), {}, 60);
  if (result.exitCode != 0) throw std::runtime_error("script failed");
}

void runBareSpawn() {
  const std::string& script = trivialScript();
  char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("spawn");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("script failed");
}

void BM_ExecuteCtx(benchmark::State& state) {
  CommandExecutor exec;
  for (auto _ : state) runExecuteCtx(exec);
}
BENCHMARK(BM_ExecuteCtx)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) runBareSpawn();
}
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond);

// Both, alternating, so that both see the same machine load; reports the ratio of their means.
void BM_ExecuteCtxOverBareSpawn(benchmark::State& state) {
  CommandExecutor exec;
  using Clock = std::chrono::steady_clock;
  Clock::duration executeTotal{}, bareTotal{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    runExecuteCtx(exec);
    auto t1 = Clock::now();
    runBareSpawn();
    auto t2 = Clock::now();
    executeTotal += t1 - t0;
    bareTotal += t2 - t1;
  }
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["execute_us"] = micros(executeTotal);
  state.counters["bare_us"] = micros(bareTotal);
  state.counters["ratio"] = micros(executeTotal) / micros(bareTotal);
}
BENCHMARK(BM_ExecuteCtxOverBareSpawn)->Unit(benchmark::kMicrosecond);

// As the broker runs scripts without a delegated cgroup: as subreaper, sweeping for orphans. Last:
// containment stays on for the rest of the process.
void BM_ExecuteContained(benchmark::State& state) {
  halvern::platform::ContainChildProcesses();
  CommandExecutor exec;
  for (auto _ : state) runExecuteCtx(exec);
}
BENCHMARK(BM_ExecuteContained)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
