#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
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
  // Inherited variables that the child must not see (the broker's own secrets); a variable of
  // extraEnv is passed all the same.
  EnvFilter withholdEnv{};
  // At most this much of each stream is kept; the rest is read and discarded, so that the child
  // is never held up by a full pipe and no child can make the broker hold its output in full.
  std::size_t maxStdOut = SIZE_MAX;
  std::size_t maxStdErr = SIZE_MAX;
};

// What came of a run. On success `error` is empty and `exitCode` is 0.
struct ProcessResult {
  std::string stdOut;  // at most maxStdOut bytes
  std::string stdErr;  // at most maxStdErr bytes
  // What the child wrote to each stream in all, the discarded part included.
  std::uint64_t stdOutBytes = 0;
  std::uint64_t stdErrBytes = 0;
  // Set once the child has ended: its exit status (Windows: the unsigned 32-bit exit code), or -1
  // when a signal ended it.
  std::optional<std::int64_t> exitCode;
  // Why the run failed. With `exitCode` set: the child ended badly ("exit status 3", "signal:
  // killed"). Without: it could not be started or its output could not be read.
  std::optional<util::Error> error;
};

// Runs the child with standard input from the null device and both output streams captured (up
// to their limits), in the broker's working directory. These three are all the child gets: no other
// descriptor or handle of the broker's (its connections, its log file) reaches it. When ctx ends
// first, the child and every process it started are ended forcibly; the result then reports how
// the child ended. On Linux, when the child ends, what it left running is ended too, and its output
// is read only for a moment more: a background process holding the pipes does not hold up the
// result. On Windows it lives on, and its output is read until it closes the pipes or ctx ends. A bare
// program name is looked up in the directories of the broker's PATH; the working directory is never searched,
// and a relative PATH entry (such as ".") is skipped.
ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec);

// Makes RunProcess end every process a child started, also one that left the child's process
// group or lost its parent, when the child ends or its context does: on Linux in a cgroup of its
// own when the broker's cgroup is delegated to it, else with the broker as child subreaper (which
// also reaps the orphans); on Windows every run is in a job object anyway. Call once, early, in a
// process whose only children are those RunProcess starts: the broker, not a test of many parts.
void ContainChildProcesses();

}  // namespace halvern::platform
