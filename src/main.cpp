#ifndef _WIN32
#include <csignal>
#endif

#include "app/command_line.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  halvern::platform::OpenMissingStandardStreams();
#ifndef _WIN32
  // A closed standard output or a peer that hung up must be a failed write, not the end of the
  // process: the log file and the other connections carry on.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return halvern::app::Main(argc, argv);
}
