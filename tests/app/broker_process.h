#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvern::testing {

struct BrokerRun {
  int status = -1;  // exit status, or -1 when a signal ended the program
  int signal = 0;   // the signal that ended the program
  std::string out;
  std::string err;
};

// Where a standard output stream of the program goes.
enum class StreamTarget {
  Captured,  // into BrokerRun::out or err
  Full,      // /dev/full: every write fails with "no space left on device"
  Closed,    // not open at all when the program starts
};

struct OutputStreams {
  StreamTarget out = StreamTarget::Captured;
  StreamTarget err = StreamTarget::Captured;
};

// Runs an executable to its end with exactly the given environment (plus the test's PATH, unless
// env has its own) in the given
// working directory, capturing standard output and error apart. A run that outlives the time limit
// is killed and fails the test.
BrokerRun RunProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                     OutputStreams streams = {});

}  // namespace halvern::testing
