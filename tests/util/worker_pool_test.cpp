/*
 * Checks a pool that starts threads as tasks arrive, up to a limit, and ends them after an idle
 * time. Tasks record their number and thread name, and a gate or promise holds the test and the
 * tasks at known points, so that thread count and queue can be examined meanwhile. Stopping is
 * tried with the queue dropped, with it run, and from inside a task.
 */
#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "util/thread_name.h"

namespace halvern::util {
namespace {

using halvern::testing::Eventually;
using namespace std::chrono_literals;

// Holds tasks until opened.
class Gate {
 public:
  // Returns at once when the gate is already open, since the predicate is tested before sleeping.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPoolTest, StartsThreadsWithWorkAndEndsThemWhenIdle) {
  WorkerPool pool("job", 1, 100ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // Filled without a lock: with a limit of one thread the tasks run in turn, and the test reads
  // only after the last has set the promise.
  std::vector<int> order;
  std::set<std::string> names;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) {
    pool.Post([&, i] {
      order.push_back(i);
      names.insert(ThisThreadName());
      if (i == 4) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(names, (std::set<std::string>{"job"}));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));

  // A finished thread's slot takes a new one.
  std::promise<std::string> again;
  pool.Post([&] { again.set_value(ThisThreadName()); });
  EXPECT_EQ(again.get_future().get(), "job");
}

TEST(WorkerPoolTest, RunsAtMostItsLimitAtOnceInPostingOrder) {
  WorkerPool pool("worker", 3, 10s);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<int> started;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    pool.Post([&, i] {
      {
        std::lock_guard lock(mu);
        started.push_back(i);
        names.insert(ThisThreadName());
      }
      const int now = ++running;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends once an equal or higher count is stored.
      // With now 3 and seen 1, finding 2 there means another try.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      --running;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  // Returns after the five waiting tasks have run too, so started and names can be read without
  // the lock.
  pool.Stop(WorkerPool::Queued::Run);
  EXPECT_EQ(most.load(), 3);
  ASSERT_EQ(started.size(), 8u);
  // The first three taken are the first three posted; the others wait for a free thread.
  EXPECT_EQ((std::set<int>(started.begin(), started.begin() + 3)), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(names, (std::set<std::string>{"worker-1", "worker-2", "worker-3"}));
}

TEST(WorkerPoolTest, StopDropsOrRunsTheQueueAndTakesNoMore) {
  for (const auto queued : {WorkerPool::Queued::Drop, WorkerPool::Queued::Run}) {
    WorkerPool pool("job", 1, 10s);
    Gate gate;
    std::atomic<int> ran{0};
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    std::promise<void> entered;
    pool.Post([&] {
      entered.set_value();
      gate.Wait();
      ++ran;
    });
    pool.Post([&, owned = std::move(owned)] { ++ran; });
    // The first task must be running before the stop, or Drop could discard it as well.
    entered.get_future().wait();
    // Stop waits for the running task, which waits for the gate, so another thread has to open it.
    // The delay gives Stop time to deal with the queue first.
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      gate.Open();
    });
    pool.Stop(queued);
    opener.join();
    const bool drop = queued == WorkerPool::Queued::Drop;
    EXPECT_EQ(ran.load(), drop ? 1 : 2);
    EXPECT_TRUE(watch.expired()) << "a dropped task's closure is released";
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    EXPECT_EQ(pool.Threads(), 0u);
  }
}

TEST(WorkerPoolTest, AStopFromItsOwnTaskDoesNotWaitForItself) {
  std::atomic<bool> stopped{false};
  {
    WorkerPool pool("job", 1, 10s);
    std::promise<void> done;
    pool.Post([&] {
      // Joining here would have the thread wait for its own end.
      pool.Stop(WorkerPool::Queued::Drop);
      stopped = true;
      done.set_value();
    });
    done.get_future().wait();
  }  // the destructor joins the thread that stopped it
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace halvern::util
