#include "logging/handler.h"

#include <cstdio>
#include <mutex>

#include "logging/record_format.h"
#include "logging/stdio_writer.h"

namespace halvern::logging {
namespace {

class WriterHandler : public Handler {
 public:
  WriterHandler(std::shared_ptr<Writer> out, Format format, Level minLevel)
      : out_(std::move(out)), format_(format), minLevel_(minLevel) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(minLevel_); }

  void Handle(const Record& record) override {
    if (!Enabled(record.level)) return;
    const std::string line = format_ == Format::JSON ? FormatJSON(record) : FormatText(record);
    std::lock_guard lock(mu_);
    (void)out_->Write(line);
  }

  bool Flush(std::chrono::milliseconds limit) override { return out_->Flush(limit); }

 private:
  std::mutex mu_;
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
