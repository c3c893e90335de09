#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace halvern::platform {

// One child process to run: the program as written on the command line and its arguments, each
// of which reaches the child as exactly one argument.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Variables added to the broker's own environment, replacing an inherited variable of the same
  // name. Empty: the child inherits the broker's environment unchanged.
  std::map<std::string, std::string> extraEnv;
};

// What came of a run. On success `error` is empty and `exitCode` is 0.
struct ProcessResult {
  std::string stdOut;
  std::string stdErr;
  // Set once the child has ended: its exit status (Windows: the unsigned 32-bit exit code), or -1
  // when a signal ended it.
  std::optional<std::int64_t> exitCode;
  // Why the run failed. With `exitCode` set: the child ended badly ("exit status 3", "signal:
  // killed"). Without: it could not be started or its output could not be read.
  std::optional<util::Error> error;
};

// Runs the child with standard input from the null device and both output streams captured in
// full, in the broker's working directory. These three are all the child gets: no other
// descriptor or handle of the broker's (its connections, its log file) reaches it. When ctx ends
// first, the child and every process it started are ended forcibly; the result then reports how
// the child ended. A bare program name is looked up in the directories of the broker's PATH; the
// working directory is never searched, and a relative PATH entry (such as ".") is skipped.
ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec);

}  // namespace halvern::platform
