#include "mqtt/failure_streak.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::mqtt {
namespace {

using std::chrono::seconds;

// A failure every 5 s for four hours: the first is told at once, then reminders at growing
// intervals, never more than an hour apart.
TEST(FailureStreak, TellsTheFirstFailureThenRemindsAtGrowingIntervals) {
  FailureStreak streak;
  const auto start = FailureStreak::TimePoint{} + seconds(1000);
  std::vector<FailureStreak::Report> reports;
  for (int i = 0; i <= 7200 / 5 * 2; ++i) {
    if (auto r = streak.Failed(start + seconds(5 * i))) reports.push_back(*r);
  }
  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(reports[0].first);
  EXPECT_EQ(reports[0].failures, 1);
  std::vector<long> at;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_FALSE(reports[i].first);
    EXPECT_EQ(reports[i].failures, reports[i].lasted.count() / 5 + 1);
    at.push_back(reports[i].lasted.count());
  }
  EXPECT_EQ(at, (std::vector<long>{60, 120, 240, 480, 960, 1920, 3840, 7440, 11040}));
}

// A success ends the streak: the next failure is a first one again, told at once.
TEST(FailureStreak, SuccessStartsAFreshStreak) {
  FailureStreak streak;
  const auto t = FailureStreak::TimePoint{};
  EXPECT_EQ(streak.Succeeded(), 0);
  ASSERT_TRUE(streak.Failed(t));
  EXPECT_FALSE(streak.Failed(t + seconds(1)));
  EXPECT_FALSE(streak.Failed(t + seconds(2)));
  EXPECT_EQ(streak.Succeeded(), 3);
  auto again = streak.Failed(t + seconds(30));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->first);
  EXPECT_FALSE(streak.Failed(t + seconds(80))) << "the reminder counts from the new streak's start";
  EXPECT_TRUE(streak.Failed(t + seconds(90)));
}

}  // namespace
}  // namespace halvern::mqtt
