#include "logging/handler.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "logging/record_format.h"
#include "logging/stdio_writer.h"

namespace halvern::logging {
namespace {

// A line longer than this (a rare record of many long attributes) gives its room back.
constexpr std::size_t kKeptLineBytes = std::size_t{64} * 1024;

class WriterHandler : public Handler {
 public:
  WriterHandler(std::shared_ptr<Writer> out, Format format, Level minLevel)
      : out_(std::move(out)), format_(format), minLevel_(minLevel) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(minLevel_); }

  void Handle(const Record& record) override {
    if (!Enabled(record.level)) return;
    std::lock_guard lock(mu_);
    line_.clear();
    if (format_ == Format::JSON) {
      AppendJSON(line_, record);
    } else {
      AppendText(line_, record);
    }
    (void)out_->Write(line_);
    if (line_.capacity() > kKeptLineBytes) std::string().swap(line_);
  }

  bool Flush(std::chrono::milliseconds limit) override { return out_->Flush(limit); }

 private:
  std::mutex mu_;
  std::string line_;  // one line at a time, reused so that a record costs no allocation
  std::shared_ptr<Writer> out_;
  const Format format_;
  const Level minLevel_;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Writer> out, Format format, Level minLevel) {
  return std::make_shared<WriterHandler>(std::move(out), format, minLevel);
}

std::shared_ptr<Handler> NewStderrHandler() {
  return NewHandler(NewStdioWriter(stderr), Format::Text, Level::Info);
}

}  // namespace halvern::logging
