#include "logging/lossy_multi_writer.h"

#include <algorithm>

namespace halvern::logging {

WriteResult lossyMultiWriter::Write(std::string_view data) {
  for (const auto& sink : sinks_) (void)sink->Write(data);
  return {data.size(), {}};
}

bool lossyMultiWriter::Flush(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const auto& sink : sinks_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    all = sink->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

}  // namespace halvern::logging
