#include "logging/queued_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "util/thread_name.h"

namespace halvern::logging {
namespace {

// How long destruction waits for the queue to be written out.
constexpr auto kDrainOnClose = std::chrono::seconds(2);

}  // namespace

struct QueuedWriter::State {
  const std::string name;
  const std::shared_ptr<Writer> sink;
  const std::size_t capacity;

  std::mutex mu;
  std::condition_variable wake;     // the writer: records or the stop
  std::condition_variable drained;  // Flush and the destructor: the queue is empty
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;
  bool stopping = false;
  bool finished = false;
  std::uint64_t dropped = 0;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) break;
      std::string line = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= line.size();
      writing = true;
      lock.unlock();
      (void)sink->Write(line);
      lock.lock();
      writing = false;
      if (!queue.empty()) continue;
      drained.notify_all();
      // Not once stopping: the process-wide logger may be the one being destroyed.
      if (dropped > 0 && !stopping) {
        const std::uint64_t count = dropped;
        dropped = 0;
        lock.unlock();
        Warn("Log records dropped", {{"sink", name}, {"dropped", count}});
        lock.lock();
      }
    }
    finished = true;
    drained.notify_all();
  }
};

QueuedWriter::QueuedWriter(std::string name, std::shared_ptr<Writer> sink, std::size_t capacityBytes)
    : state_(std::make_shared<State>(std::move(name), std::move(sink), capacityBytes)) {
  std::thread([state = state_] {
    util::NameThisThread("log-writer");
    state->Run();
  }).detach();
}

QueuedWriter::~QueuedWriter() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->drained.wait_for(lock, kDrainOnClose, [&] { return state_->finished; });
}

WriteResult QueuedWriter::Write(std::string_view data) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queuedBytes + data.size() > state_->capacity) {
      ++state_->dropped;
      return {0, util::Fail("log sink " + state_->name + " cannot keep up: record dropped")};
    }
    state_->queue.emplace_back(data);
    state_->queuedBytes += data.size();
  }
  state_->wake.notify_one();
  return {data.size(), {}};
}

bool QueuedWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->drained.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->writing; });
}

}  // namespace halvern::logging
