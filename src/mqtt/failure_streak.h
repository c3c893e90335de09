#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace halvern::mqtt {

// The first reminder of a failure streak comes this long after its first failure; each later one
// after twice the time of the one before, at most kMaxReminderInterval apart.
inline constexpr std::chrono::seconds kFirstReminderAfter{60};
inline constexpr std::chrono::seconds kMaxReminderInterval{3600};

// Turns a streak of failed connection attempts into few records at the default level: the first
// failure at once (an operator sees a blocked port within a minute, not when the credentials go
// stale), then a reminder with the count at growing intervals. Safe to call from any thread.
class FailureStreak {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Report {
    bool first = false;  // the streak's first failure; else a reminder
    int failures = 0;    // in the streak so far, this one included
    std::chrono::seconds lasted{0};
  };

  // One more failure; a report when this one is worth telling the operator about.
  std::optional<Report> Failed(TimePoint now);
  // Ends the streak; returns how many failures it had (0: there was none).
  int Succeeded();

 private:
  std::mutex mu_;
  int failures_ = 0;
  TimePoint start_{};
  std::chrono::seconds nextReminder_{0};
};

}  // namespace halvern::mqtt
