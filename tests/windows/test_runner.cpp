// Runs "halvern_test_child.exe tree PIDFILE" through the broker's process runner and waits for it,
// so that a test can kill this process while the tree runs:
//   halvern_test_runner CHILD PIDFILE
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto result =
      halvern::platform::RunProcess(halvern::util::Context::Background(), {argv[1], {"tree", argv[2]}, {}});
  return result.error ? 1 : 0;
}
