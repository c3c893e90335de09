#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvern::util {

// How long a pool's thread waits for work before it ends.
inline constexpr std::chrono::seconds kPoolIdleLimit{60};

// Runs posted tasks in the order they were posted, on up to maxThreads threads. A thread starts
// when a task arrives and no thread is free, and ends after idleLimit without work, so an idle
// process keeps none; the pool joins every thread it started. Threads are named after the pool, and
// numbered ("worker-3") when there can be more than one.
class WorkerPool {
 public:
  WorkerPool(std::string name, std::size_t maxThreads, std::chrono::milliseconds idleLimit = kPoolIdleLimit);
  // Stop(Queued::kRun). Never from one of the pool's own tasks, which cannot join their thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false, and the task dropped, once stopped.
  bool Post(std::function<void()> task);

  enum class Queued { Drop, Run };
  // Takes no more tasks, drops or runs the queued ones, lets the running ones finish and joins the
  // threads. Called from a task of this pool it joins the others; the destructor joins the
  // caller's.
  void Stop(Queued queued);

  // Threads running now, busy or idle.
  std::size_t Threads() const;

 private:
  struct Slot {
    std::thread thread;
    bool live = false;  // its loop has not ended
  };

  void run(std::size_t slot);
  // Starts a thread in a free slot; returns the finished thread it replaces, to join outside mu_.
  std::thread startThread();

  const std::string name_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;  // live threads waiting for a task
  bool stopping_ = false;
};

}  // namespace halvern::util
