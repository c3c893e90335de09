#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace halvern::logging {

// The outcome of one write: the bytes accepted (possibly fewer than given) and the error, if any.
struct WriteResult {
  std::size_t written = 0;
  util::Status status;
};

// A byte sink for finished log records.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
  // Waits up to limit for records accepted earlier to reach the sink; true when they have.
  virtual bool Flush(std::chrono::milliseconds /*limit*/) { return true; }
};

}  // namespace halvern::logging
