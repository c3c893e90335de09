#include "app/console.h"

#include <cstdio>

namespace halvern::app {
namespace {

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::clearerr(stream);
}

}  // namespace

void PrintOut(std::string_view text) { print(stdout, text); }

// Whatever standard output still buffers goes first, so that the two stay in order on a terminal.
void PrintErr(std::string_view text) {
  std::fflush(stdout);
  std::clearerr(stdout);
  print(stderr, text);
}

}  // namespace halvern::app
