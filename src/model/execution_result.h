#pragma once

#include <cstdint>
#include <string>

namespace halvern::model {

// The outcome of one command run.
struct ExecutionResult {
  // 0 on success; otherwise the exit status, or -1 when the process left none.
  std::int64_t ExitCode = 0;
  std::string StdOut{};
  std::string StdErr{};
  // The length of everything the child wrote on standard output; more than StdOut holds when the
  // capture stopped at its limit.
  std::uint64_t StdOutBytes = 0;
  // Absolute path of the scan output file; set by the scan executor only.
  std::string OutputFilename{};

  bool Success() const { return ExitCode == 0; }
};

}  // namespace halvern::model
