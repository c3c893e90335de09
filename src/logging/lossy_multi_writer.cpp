/*
 * Passes each buffer to a list of sinks one after another on the calling thread, and flushes them
 * against one shared deadline.
 */
#include "logging/lossy_multi_writer.h"

#include <algorithm>

namespace halvern::logging {

WriteResult LossyMultiWriter::Write(std::string_view data) {
  for (const auto& sink : sinks_) (void)sink->Write(data);
  return {data.size(), {}};
}

bool LossyMultiWriter::Flush(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const auto& sink : sinks_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // If the first sink uses 70 of 100 ms, the next gets about 30; after the deadline it is still
    // asked, with 0. Flush stands left of && so that an earlier failure does not skip it.
    all = sink->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

}  // namespace halvern::logging
