/*
 * Counts consecutive connection failures under a mutex and decides which ones to report.
 */
#include "mqtt/failure_streak.h"

#include <algorithm>
#include <utility>

namespace halvern::mqtt {

std::optional<FailureStreak::Report> FailureStreak::Failed(TimePoint now) {
  std::lock_guard lock(mu_);
  ++failures_;
  if (failures_ == 1) {
    start_ = now;
    nextReminder_ = kFirstReminderAfter;
    return Report{.first = true, .failures = 1, .lasted = std::chrono::seconds(0)};
  }
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  if (lasted < nextReminder_) return std::nullopt;
  // Times count from the streak's start, not from the last report: a reminder at 60 s sets the
  // next at 120 s, one at 5000 s at 8600 s.
  nextReminder_ = std::min(lasted * 2, lasted + kMaxReminderInterval);
  return Report{.first = false, .failures = failures_, .lasted = lasted};
}

int FailureStreak::Succeeded() {
  std::lock_guard lock(mu_);
  return std::exchange(failures_, 0);
}

}  // namespace halvern::mqtt
