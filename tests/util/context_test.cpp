#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/fake_clock.h"
#include "util/thread_name.h"

namespace halvern::util {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  std::atomic<int> fired = 0;
  auto reg = child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::Cancelled));
  EXPECT_EQ(fired, 1);
  parent.Cancel();
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, DeadlineEndsContextAndFiresCallback) {
  Context ctx = Context::Background().WithTimeout(20ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  ctx.Wait();
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, ChildOfEndedParentIsEndedAndKeepsEarlierDeadline) {
  Context parent = Context::Background().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Done());
  EXPECT_TRUE(Context::Background().WithCancel().SleepFor(1ms));
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
}

TEST(ContextTest, DroppedRegistrationDoesNotFire) {
  Context ctx = Context::Background().WithCancel();
  bool fired = false;
  ctx.OnDone([&] { fired = true; }).reset();
  ctx.Cancel();
  EXPECT_FALSE(fired);
}

// Like std::stop_callback: dropping a registration on another thread waits for its running call,
// so the call may use what the dropping thread frees next; one dropped before its turn never runs,
// and a call may drop its own registration.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCall) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> entered = false;
  std::atomic<bool> release = false;
  auto owned = std::make_unique<int>(7);
  std::atomic<int> seen = 0;
  std::unique_ptr<Context::Registration> later;
  std::unique_ptr<Context::Registration> self;
  auto first = ctx.OnDone([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    seen = *owned;
    later.reset();  // not yet run: it never will
  });
  later = ctx.OnDone([&] { seen = -1; });
  self = ctx.OnDone([&] { self.reset(); });
  std::jthread canceller([&] { ctx.Cancel(); });
  while (!entered) std::this_thread::yield();

  std::atomic<bool> dropped = false;
  std::jthread dropper([&] {
    first.reset();
    dropped = true;
    owned.reset();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped) << "dropped while its call still ran";
  release = true;
  dropper.join();
  canceller.join();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(self, nullptr);

  // On an ended context the call runs at once; its registration has nothing to wait for.
  bool ranAtOnce = false;
  ctx.OnDone([&] { ranAtOnce = true; }).reset();
  EXPECT_TRUE(ranAtOnce);
}

TEST(ErrorTest, WrapJoinsTextAndKeepsKind) {
  Error e = Error::Wrap("read config x.yml", Error("permission denied", ErrorKind::NotFound));
  EXPECT_EQ(e.Text(), "read config x.yml: permission denied");
  EXPECT_TRUE(e.Is(ErrorKind::NotFound));
  EXPECT_FALSE(e.Is(ErrorKind::Timeout));
}

TEST(FakeClockTest, TimersFireInOrderOnAdvanceAndStopCancels) {
  FakeClock clock;
  std::vector<int> order;
  auto t2 = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto t1 = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { order.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(FakeClockTest, AdvancesTheWallAndTheSteadyClockTogether) {
  FakeClock clock;
  const auto wall = clock.WallNow();
  const auto steady = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.WallNow() - wall, 90s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  clock.Set(wall);  // never back
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
}

TEST(FakeClockTest, SleeperWakesWhenTimeAdvances) {
  FakeClock clock;
  std::atomic<bool> slept = false;
  std::jthread sleeper([&] { slept = clock.SleepFor(Context::Background(), 10s); });
  clock.WaitForWaiters(1);
  clock.Advance(9s);
  EXPECT_FALSE(slept);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept);
}

TEST(SystemClockTest, AfterFuncRunsAndStopPrevents) {
  std::atomic<int> ran = 0;
  auto a = SystemClock().AfterFunc(1ms, [&] { ++ran; });
  auto b = SystemClock().AfterFunc(1h, [&] { ++ran; });
  EXPECT_TRUE(b->Stop());
  for (int i = 0; i < 200 && ran == 0; ++i) std::this_thread::sleep_for(5ms);
  a.reset();
  b.reset();
  EXPECT_EQ(ran, 1);
}

// The real clock's timers share one thread, named after its job, and run in the order they fall due.
TEST(SystemClockTest, TimersRunInDueOrderOnOneNamedThread) {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::string> threads;
  std::atomic<int> ran = 0;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      threads.insert(ThisThreadName());
      ++ran;
    };
  };
  // The first timer of the process starts the thread, which under a sanitizer and a loaded
  // machine can take longer than the gaps below: start it before the timers that count.
  std::atomic<bool> started = false;
  auto first = SystemClock().AfterFunc(0ms, [&] { started = true; });
  for (int i = 0; i < 400 && !started; ++i) std::this_thread::sleep_for(5ms);
  auto late = SystemClock().AfterFunc(60ms, record(3));
  auto early = SystemClock().AfterFunc(20ms, record(1));
  auto middle = SystemClock().AfterFunc(40ms, record(2));
  for (int i = 0; i < 400 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads, std::set<std::string>{"timers"});
}

// The timer thread sleeps until the earliest call it knows of and is woken only by a sooner one.
// A call that falls due before the one it sleeps on runs on time, also after sooner calls were
// cancelled (the thread then sleeps on a call that is gone) or came in a burst.
TEST(SystemClockTest, SoonerCallWakesTheSleepingThread) {
  struct Case {
    const char* name;
    int cancelledFirst;  // sooner calls scheduled and cancelled before the one that must run
  };
  for (const Case c : {Case{"alone", 0}, Case{"after a cancelled one", 1}, Case{"after a burst", 5}}) {
    SCOPED_TRACE(c.name);
    auto far = SystemClock().AfterFunc(1h, [] {});
    std::this_thread::sleep_for(20ms);  // the thread now sleeps until the far call
    for (int i = 0; i < c.cancelledFirst; ++i) {
      auto gone = SystemClock().AfterFunc(10min - i * 1s, [] {});
      EXPECT_TRUE(gone->Stop());
    }
    std::this_thread::sleep_for(20ms);
    std::atomic<bool> ran = false;
    auto near = SystemClock().AfterFunc(10ms, [&] { ran = true; });
    for (int i = 0; i < 400 && !ran; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(far->Stop());
  }
}

// Destroying a timer whose call is running waits for the call, so that what the call uses may go
// right after; a call may destroy its own timer.
TEST(SystemClockTest, DestroyingWaitsForARunningCallUnlessTheCallDoesIt) {
  std::atomic<bool> started = false;
  std::atomic<bool> returned = false;
  auto slow = SystemClock().AfterFunc(1ms, [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    returned = true;
  });
  for (int i = 0; i < 400 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(slow->Stop());  // too late to prevent
  slow.reset();
  EXPECT_TRUE(returned);

  // Shared with the call, which outlives the test's wait by a moment.
  struct SelfDestroying {
    std::mutex mu;
    std::unique_ptr<Clock::Timer> timer;
    std::atomic<bool> destroyed = false;
  };
  auto state = std::make_shared<SelfDestroying>();
  {
    std::lock_guard lock(state->mu);
    state->timer = SystemClock().AfterFunc(1ms, [state] {
      std::lock_guard inner(state->mu);
      state->timer.reset();
      state->destroyed = true;
    });
  }
  for (int i = 0; i < 400 && !state->destroyed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(state->destroyed);
}

}  // namespace
}  // namespace halvern::util
