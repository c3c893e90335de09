#include "util/worker_pool.h"

#include "util/thread_name.h"

namespace halvern::util {

WorkerPool::WorkerPool(std::string name, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : name_(std::move(name)), idleLimit_(idleLimit), slots_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  Stop(Queued::Run);
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

bool WorkerPool::Post(std::function<void()> task) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A woken thread takes one task; more tasks than idle threads want another thread.
    if (queue_.size() > idle_ && live_ < slots_.size()) finished = startThread();
  }
  cv_.notify_one();
  if (finished.joinable()) finished.join();
  return true;
}

std::thread WorkerPool::startThread() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.live) continue;
    // A finished thread has left its loop and takes no lock of ours as it exits.
    std::thread finished = std::move(slot.thread);
    slot.live = true;
    ++live_;
    slot.thread = std::thread([this, i] { run(i); });
    return finished;
  }
  return {};
}

void WorkerPool::Stop(Queued queued) {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (queued == Queued::Drop) dropped.swap(queue_);
    for (auto& slot : slots_) {
      if (slot.thread.joinable() && slot.thread.get_id() != std::this_thread::get_id())
        threads.push_back(std::move(slot.thread));
    }
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: a task may own what its destruction releases
  for (auto& thread : threads) thread.join();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void WorkerPool::run(std::size_t slot) {
  NameThisThread(slots_.size() == 1 ? name_ : name_ + "-" + std::to_string(slot + 1));
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idleLimit_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !woken) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // before the lock: what it owns may take locks as it goes
    lock.lock();
  }
  slots_[slot].live = false;
  --live_;
}

}  // namespace halvern::util
