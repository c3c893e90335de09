#pragma once

#include <memory>
#include <vector>

#include "logging/writer.h"

namespace halvern::logging {

// Hands every buffer to each sink in order and ignores what they report, so that a failing or
// short-writing sink never keeps a record from the others. Always reports the full length.
class LossyMultiWriter : public Writer {
 public:
  explicit LossyMultiWriter(std::vector<std::shared_ptr<Writer>> sinks) : sinks_(std::move(sinks)) {}

  WriteResult Write(std::string_view data) override;
  // Each sink in turn, within the one limit.
  bool Flush(std::chrono::milliseconds limit) override;

 private:
  std::vector<std::shared_ptr<Writer>> sinks_;
};

}  // namespace halvern::logging
