#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace halvern::testing {

// Installs a handler that keeps every record, for the life of one test; the previous handler
// comes back afterwards. Header-only so that only tests linking the logger pull it in.
class LogCapture {
 public:
  LogCapture() : previous_(logging::Default()), handler_(std::make_shared<Handler>()) {
    logging::SetDefault(handler_);
  }
  ~LogCapture() { logging::SetDefault(previous_); }

  std::vector<logging::Record> Records() const {
    std::lock_guard lock(handler_->mu);
    return handler_->records;
  }
  // The first record with the message, if any.
  std::optional<logging::Record> Find(const std::string& message) const {
    for (const auto& r : Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }
  // The text or integer value of an attribute, as text; empty when absent.
  static std::string Attr(const logging::Record& record, const std::string& key) {
    for (const auto& a : record.attrs) {
      if (a.key != key) continue;
      if (auto* s = std::get_if<std::string>(&a.value)) return *s;
      if (auto* i = std::get_if<std::int64_t>(&a.value)) return std::to_string(*i);
      if (auto* b = std::get_if<bool>(&a.value)) return *b ? "true" : "false";
    }
    return {};
  }

 private:
  struct Handler : logging::Handler {
    bool Enabled(logging::Level) const override { return true; }
    void Handle(const logging::Record& record) override {
      std::lock_guard lock(mu);
      records.push_back(record);
    }
    mutable std::mutex mu;
    std::vector<logging::Record> records;
  };
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace halvern::testing
