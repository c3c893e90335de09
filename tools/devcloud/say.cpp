/*
 * Prints timestamped lines; one mutex shared by all callers covers both print and flush, so each
 * line is out before the next begins.
 */
#include "say.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace halvern::devcloud {

void Say(const std::string& line) {
  static std::mutex mu;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::lock_guard lock(mu);
  fmt::print("{:%H:%M:%S} {}\n", local, line);
  std::fflush(stdout);
}

}  // namespace halvern::devcloud
