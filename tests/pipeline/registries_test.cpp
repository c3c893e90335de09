#include <gtest/gtest.h>

#include "pipeline/in_use_manager.h"
#include "pipeline/request_tracker.h"
#include "util/fake_clock.h"

namespace halvern::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(InUseManagerTest, CountsOnlyClientsInServiceUntilShutdown) {
  InUseManager inUse;
  const mqtt::ClientSerial a = 1;
  const mqtt::ClientSerial b = 2;
  EXPECT_FALSE(inUse.IncrementInUseCount(a)) << "a client never put into service";
  inUse.Add(a);
  EXPECT_TRUE(inUse.IncrementInUseCount(a));
  EXPECT_TRUE(inUse.IncrementInUseCount(a));
  inUse.DecrementInUseCount(a);
  EXPECT_EQ(inUse.GetCount(a), 1);

  inUse.Add(a);
  EXPECT_EQ(inUse.GetCount(a), 0) << "Add replaces the counter";
  inUse.Add(b);
  inUse.Remove(a);
  EXPECT_FALSE(inUse.IncrementInUseCount(a));
  inUse.DecrementInUseCount(a);
  EXPECT_EQ(inUse.GetCount(a), 0);

  inUse.SignalShutdown();
  EXPECT_TRUE(inUse.IsShuttingDown());
  EXPECT_FALSE(inUse.IncrementInUseCount(b));
  inUse.RemoveAll();
  EXPECT_EQ(inUse.GetCount(b), 0);
}

TEST(RequestTrackerTest, FollowsARequestFromStartToResponse) {
  util::FakeClock clock;
  RequestTracker tracker(clock);
  tracker.Start("m", 60);
  EXPECT_FALSE(tracker.IsCompleted("m"));
  clock.Advance(10500ms);
  EXPECT_EQ(tracker.RemainingSeconds("m"), 49) << "rounded down";
  tracker.Executed("m");
  EXPECT_TRUE(tracker.IsCompleted("m"));
  tracker.Responded("m");
  EXPECT_TRUE(tracker.IsCompleted("m"));
  tracker.Clear("m");
  EXPECT_FALSE(tracker.IsCompleted("m"));
  EXPECT_EQ(tracker.RemainingSeconds("m"), 0);

  tracker.Executed("unknown");
  EXPECT_FALSE(tracker.IsCompleted("unknown"));
}

TEST(RequestTrackerTest, ANewStartReplacesAndClearExpiredSweepsOnlyThePast) {
  util::FakeClock clock;
  RequestTracker tracker(clock);
  tracker.Start("m", 10);
  tracker.Executed("m");
  tracker.Start("m", 100);
  EXPECT_FALSE(tracker.IsCompleted("m"));
  tracker.Start("short", 5);
  clock.Advance(5s);
  EXPECT_EQ(tracker.RemainingSeconds("short"), 0);
  tracker.ClearExpired();
  EXPECT_EQ(tracker.Size(), 2u) << "expiring exactly now is not yet past";
  clock.Advance(1s);
  tracker.ClearExpired();
  EXPECT_EQ(tracker.Size(), 1u);
  EXPECT_EQ(tracker.RemainingSeconds("m"), 94);
}

}  // namespace
}  // namespace halvern::pipeline
