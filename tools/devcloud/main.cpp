#include <csignal>

#include "command_line.h"

int main(int argc, char** argv) {
  // A reader that hung up must be a failed write, not the end of the cloud.
  std::signal(SIGPIPE, SIG_IGN);
  return halvern::devcloud::Main(argc, argv);
}
