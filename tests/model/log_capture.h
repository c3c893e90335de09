/*
 * Collects log records in memory so that a test can inspect them. Install saves the current
 * default handler before replacing it, and Restore puts the saved one back. Handle and Records
 * share one mutex, and Records returns a copy, so a caller can walk it while logging goes on.
 */
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "logging/logger.h"

namespace halvern::model::testing {

// Installs itself as the process-wide log handler for its lifetime and keeps every record.
class LogCapture : public logging::Handler {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    capture->previous_ = logging::Default();
    logging::SetDefault(capture);
    return capture;
  }
  ~LogCapture() override = default;
  void Restore() { logging::SetDefault(previous_); }

  bool Enabled(logging::Level) const override { return true; }
  void Handle(const logging::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<logging::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<logging::Record> records_;
  std::shared_ptr<logging::Handler> previous_;
};

}  // namespace halvern::model::testing
