#include "logging/lossy_multi_writer.h"

namespace halvern::logging {

WriteResult lossyMultiWriter::Write(std::string_view data) {
  for (const auto& sink : sinks_) (void)sink->Write(data);
  return {data.size(), {}};
}

}  // namespace halvern::logging
