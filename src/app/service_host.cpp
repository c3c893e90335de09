#include "app/service_host.h"

#include <memory>
#include <string>

#include "app/service_handler.h"
#include "logging/logger.h"
#include "logging/record_format.h"
#include "platform/service_control.h"

namespace halvern::app {
namespace {

constexpr std::uint32_t kEventID = 1;

// Passes every record on, and puts warnings and errors into the event log as well: a service has
// no console, and an operator looks there first for why it does not serve.
class EventLogTee final : public logging::Handler {
 public:
  EventLogTee(std::shared_ptr<logging::Handler> next, platform::EventSource& elog)
      : next_(std::move(next)), elog_(elog) {}

  bool Enabled(logging::Level level) const override {
    return level >= logging::Level::Warn || next_->Enabled(level);
  }

  void Handle(const logging::Record& record) override {
    if (next_->Enabled(record.level)) next_->Handle(record);
    if (record.level < logging::Level::Warn) return;
    const auto type =
        record.level >= logging::Level::Error ? platform::EventType::Error : platform::EventType::Warning;
    std::string text = record.message;
    if (!record.attrs.empty()) {
      // The attributes carry the cause; the record's text line has them all.
      text += "\n" + logging::FormatText(record);
      if (text.back() == '\n') text.pop_back();
    }
    (void)elog_.Report(type, kEventID, text);
  }

 private:
  std::shared_ptr<logging::Handler> next_;
  platform::EventSource& elog_;
};

// Installs the tee for as long as it lives.
class TeeGuard {
 public:
  explicit TeeGuard(platform::EventSource* elog) : previous_(logging::Default()) {
    if (elog != nullptr) logging::SetDefault(std::make_shared<EventLogTee>(previous_, *elog));
  }
  ~TeeGuard() { logging::SetDefault(previous_); }
  TeeGuard(const TeeGuard&) = delete;
  TeeGuard& operator=(const TeeGuard&) = delete;

 private:
  std::shared_ptr<logging::Handler> previous_;
};

}  // namespace

util::Status RunService(RunWithContext runWithContext, platform::ServiceHost& host, util::Clock& clock,
                        StuckRunner whenStuck) {
  std::unique_ptr<platform::EventSource> elog;
  if (auto opened = host.OpenEventSource(platform::kServiceName)) {
    elog = std::move(*opened);
  } else {
    logging::Warn("Could not open Windows event log; using stderr only", {{"error", opened.error()}});
  }
  TeeGuard tee(elog.get());
  ServiceHandler handler(std::move(runWithContext), elog.get(), clock, whenStuck);
  return host.RunDispatcher(platform::kServiceName, handler);
}

util::Status RunService(RunWithContext runWithContext) {
  auto host = platform::NewServiceHost();
  return RunService(std::move(runWithContext), *host, util::SystemClock());
}

}  // namespace halvern::app
