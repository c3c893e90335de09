#pragma once

#include <mutex>
#include <vector>

#include "util/fake_clock.h"

namespace halvern::testing {

// A fake clock that also keeps how long each sleep on it was meant to last.
class RecordingClock : public util::FakeClock {
 public:
  bool SleepFor(const util::Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    return FakeClock::SleepFor(ctx, d);
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;
};

}  // namespace halvern::testing
