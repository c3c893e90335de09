#pragma once

#include <cstdint>
#include <string>

namespace halvern::model {

// The outcome of one command run.
struct ExecutionResult {
  // 0 on success; otherwise the exit status, or -1 when the process left none.
  std::int64_t exitCode = 0;
  std::string stdOut{};
  std::string stdErr{};
  // The length of everything the child wrote on standard output; more than StdOut holds when the
  // capture stopped at its limit.
  std::uint64_t stdOutBytes = 0;
  // Absolute path of the scan output file; set by the scan executor only.
  std::string outputFilename{};

  bool Success() const { return exitCode == 0; }
};

}  // namespace halvern::model
