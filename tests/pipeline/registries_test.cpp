/*
 * Checks two in-memory registries: use counts per client, and the requests already seen. A count
 * moves only for a client that was added and not removed, and no new use starts after shutdown. In
 * the tracker, an empty result from Begin means the caller has claimed the identifier and is to
 * run it; otherwise the result describes the earlier run. Answered closes a run, with or without a
 * sealed response, and ClearExpired drops answered records past their time. The tracker reads a
 * fake clock, so lifetimes are exact.
 */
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

  // One use is still counted here, and adding the client again throws it away.
  inUse.Add(a);
  EXPECT_EQ(inUse.GetCount(a), 0) << "Add replaces the counter";
  inUse.Add(b);
  inUse.Remove(a);
  EXPECT_FALSE(inUse.IncrementInUseCount(a));
  // A decrement for a removed client is ignored; the count does not go below zero.
  inUse.DecrementInUseCount(a);
  EXPECT_EQ(inUse.GetCount(a), 0);

  inUse.SignalShutdown();
  EXPECT_TRUE(inUse.IsShuttingDown());
  // b is still registered, so the refusal comes from the shutdown alone.
  EXPECT_FALSE(inUse.IncrementInUseCount(b));
  inUse.RemoveAll();
  EXPECT_EQ(inUse.GetCount(b), 0);
}

SentResponse sealed(const std::string& client, const std::string& payload) {
  SentResponse sent;
  sent.client = 1;
  sent.clientID = client;
  sent.packet.topic = "resp/" + client;
  sent.packet.payload = payload;
  return sent;
}

// An identifier is kept for the lifetime of its request: repeats see the run going on, then its
// sealed answer; only after the lifetime may it run again.
TEST(RequestTrackerTest, KeepsAnIdentifierForItsLifetime) {
  util::FakeClock clock;
  RequestTracker tracker(clock);
  // Counts from the clock's time at the call, not from the start of the test.
  const auto in = [&](auto d) { return clock.SteadyNow() + d; };
  EXPECT_FALSE(tracker.Begin("m", in(60s))) << "the first claim runs";
  // The repeat's shorter lifetime does not cut the first: the record is still there at 59 s, past
  // the repeat's 30 s.
  auto repeat = tracker.Begin("m", in(30s));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->stage, RequestTracker::Stage::Running);

  tracker.Answered("m", sealed("c1", "ciphertext"));
  clock.Advance(59s);
  repeat = tracker.Begin("m", in(30s));  // lives to 89 s: extends the record
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->stage, RequestTracker::Stage::Answered);
  ASSERT_TRUE(repeat->sent);
  EXPECT_EQ(repeat->sent->clientID, "c1");
  EXPECT_EQ(repeat->sent->packet.payload, "ciphertext");

  // Now at 88 s: past the first 60 s but before 89 s. This repeat moves the expiry on to 98 s, so
  // at 100 s the identifier is free again.
  clock.Advance(29s);
  EXPECT_TRUE(tracker.Begin("m", in(10s))) << "still within the repeat's lifetime";
  clock.Advance(12s);
  EXPECT_FALSE(tracker.Begin("m", in(10s))) << "expired: a new request under an old identifier";
}

TEST(RequestTrackerTest, ARunningRequestOutlivesItsExpiryAndTheSweepLeavesIt) {
  util::FakeClock clock;
  RequestTracker tracker(clock);
  EXPECT_FALSE(tracker.Begin("running", clock.SteadyNow() + 5s));
  EXPECT_FALSE(tracker.Begin("done", clock.SteadyNow() + 5s));
  tracker.Answered("done", std::nullopt);
  EXPECT_FALSE(tracker.Begin("later", clock.SteadyNow() + 100s));
  tracker.Answered("later", std::nullopt);
  clock.Advance(5s);
  tracker.ClearExpired();
  EXPECT_EQ(tracker.Size(), 3u) << "expiring exactly now is not yet past";
  // At 6 s both short records are past their expiry of 5 s. Only the answered one goes; the
  // running one stays, since dropping it would let a repeat start a second run.
  clock.Advance(1s);
  tracker.ClearExpired();
  EXPECT_EQ(tracker.Size(), 2u);
  auto repeat = tracker.Begin("running", clock.SteadyNow() + 5s);
  ASSERT_TRUE(repeat) << "two runs never overlap";
  EXPECT_EQ(repeat->stage, RequestTracker::Stage::Running);
  auto answered = tracker.Begin("later", clock.SteadyNow() + 5s);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->sent) << "nothing was published, nothing is held";
}

}  // namespace
}  // namespace halvern::pipeline
