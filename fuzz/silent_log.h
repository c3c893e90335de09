#pragma once

// Fuzzers drive code that logs; writing those records would only slow the run down.

#include <memory>

#include "logging/logger.h"

namespace halvern::fuzzing {

// Sends the process's log records nowhere; call once before the first input.
inline void SilenceLog() {
  class Silent : public logging::Handler {
   public:
    bool Enabled(logging::Level) const override { return false; }
    void Handle(const logging::Record&) override {}
  };
  static const bool kSilenced = [] {
    logging::SetDefault(std::make_shared<Silent>());
    return true;
  }();
  (void)kSilenced;
}

}  // namespace halvern::fuzzing
