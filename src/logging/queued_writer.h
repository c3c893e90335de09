#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "logging/writer.h"

namespace halvern::logging {

// Room for records waiting for one sink: a few seconds of a busy broker's records.
inline constexpr std::size_t kSinkQueueBytes = std::size_t{4} << 20;

// Puts each record on a bounded queue and returns at once; a thread of its own writes the queue
// to the sink. A sink that cannot keep up (a paused terminal, a stuck collector, a full disk)
// therefore never holds up the caller: once the queue is full, further records are dropped and
// counted, and when the queue has drained the count goes out as the warning "Log records dropped"
// (with `sink` and `dropped`) through the process-wide logger. Write reports a dropped record as
// an error. On destruction the queue is written out for a moment; a sink still stuck then is left
// to its thread, which owns all it touches.
class QueuedWriter : public Writer {
 public:
  QueuedWriter(std::string name, std::shared_ptr<Writer> sink, std::size_t capacityBytes = kSinkQueueBytes);
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  WriteResult Write(std::string_view data) override;
  bool Flush(std::chrono::milliseconds limit) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvern::logging
