#include "logging/queued_writer.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "util/thread_name.h"

namespace halvern::logging {
namespace {

// How long destruction waits for the queue to be written out.
constexpr auto kDrainOnClose = std::chrono::seconds(2);
// Room the queue keeps between bursts; a larger backlog gives its room back once written.
constexpr std::size_t kKeptBytes = std::size_t{64} * 1024;
constexpr std::size_t kKeptRecords = 1024;

// The records waiting, back to back, and the length of each in order. Two of them take turns
// (one filled by callers, one written by the thread), so that a record costs no allocation.
struct Backlog {
  std::string bytes;
  std::vector<std::size_t> sizes;

  void Swap(Backlog& other) noexcept {
    bytes.swap(other.bytes);
    sizes.swap(other.sizes);
  }
  void Clear() {
    bytes.clear();
    sizes.clear();
    if (bytes.capacity() > kKeptBytes) std::string().swap(bytes);
    if (sizes.capacity() > kKeptRecords) std::vector<std::size_t>().swap(sizes);
  }
};

}  // namespace

struct QueuedWriter::State {
  const std::string name;
  const std::shared_ptr<Writer> sink;
  const std::size_t capacity;

  std::mutex mu;
  std::condition_variable wake;     // the writer: records or the stop
  std::condition_variable drained;  // Flush and the destructor: every record written
  Backlog queue;
  std::size_t queuedBytes = 0;  // the queue and the batch being written
  std::size_t unwritten = 0;    // records in the queue and the batch
  bool stopping = false;
  bool finished = false;
  std::uint64_t dropped = 0;

  void Run() {
    Backlog taken;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.sizes.empty() || stopping; });
      if (queue.sizes.empty()) break;
      taken.Swap(queue);
      lock.unlock();
      // One write per record, as the sink decides per record (a file rolls between two).
      std::string_view rest = taken.bytes;
      for (const std::size_t size : taken.sizes) {
        (void)sink->Write(rest.substr(0, size));
        rest.remove_prefix(size);
      }
      lock.lock();
      unwritten -= taken.sizes.size();
      // The batch's room is given back once it is written, so that the queue and the batch
      // together never hold more than the capacity.
      queuedBytes -= taken.bytes.size();
      taken.Clear();
      if (!queue.sizes.empty()) continue;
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
    state_->queue.bytes.append(data);
    state_->queue.sizes.push_back(data.size());
    state_->queuedBytes += data.size();
    ++state_->unwritten;
  }
  state_->wake.notify_one();
  return {data.size(), {}};
}

bool QueuedWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->drained.wait_for(lock, limit, [&] { return state_->unwritten == 0; });
}

}  // namespace halvern::logging
