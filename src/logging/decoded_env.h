#pragma once

#include <atomic>

namespace halvern::logging {

// Whether the log forms of requests show environment values decoded (plaintext) instead of as
// received. Set once at start-up, read by request tasks.
inline std::atomic<bool>& DecodedEnvironmentSwitch() {
  static std::atomic<bool> enabled{false};
  return enabled;
}
inline void SetLogDecodedEnvironment(bool on) { DecodedEnvironmentSwitch().store(on); }
inline bool LogDecodedEnvironment() { return DecodedEnvironmentSwitch().load(); }

}  // namespace halvern::logging
