#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvern::connection {

// One thread that runs posted tasks in order. Timers and connection events hand their work to one
// of these, so a burst of events queues closures instead of starting threads.
class TaskWorker {
 public:
  // name: the thread's name, after its job.
  explicit TaskWorker(std::string name);
  ~TaskWorker();
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Queues fn; false, and fn dropped, once stopped.
  bool Post(std::function<void()> fn);
  // Drops the queued tasks, lets the running one finish and joins the thread. Called from a task
  // of this worker it only stops taking tasks.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvern::connection
