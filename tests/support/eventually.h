#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halvern::testing {

// Polls until the condition holds or the limit passes; true when it held. The limit is generous:
// it only bounds a test that would otherwise hang on a machine busy with other builds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace halvern::testing
