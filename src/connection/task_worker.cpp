#include "connection/task_worker.h"

#include "util/thread_name.h"

namespace halvern::connection {

TaskWorker::TaskWorker(std::string name)
    : thread_([this, name = std::move(name)] {
        util::NameThisThread(name);
        run();
      }) {}

TaskWorker::~TaskWorker() { Stop(); }

bool TaskWorker::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void TaskWorker::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_one();
  dropped.clear();  // outside the lock: a closure may own what its destruction releases
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // it ends after the running task
  } else {
    thread_.join();
  }
}

void TaskWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace halvern::connection
