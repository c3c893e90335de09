#include "logging/logger.h"

#include <atomic>

#include "logging/handler.h"
#include "logging/status_board.h"

namespace halvern::logging {
namespace {

std::atomic<std::shared_ptr<Handler>>& current() {
  static std::atomic<std::shared_ptr<Handler>> handler{NewStderrHandler()};
  return handler;
}

}  // namespace

void SetDefault(std::shared_ptr<Handler> handler) { current().store(std::move(handler)); }

std::shared_ptr<Handler> Default() { return current().load(); }

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  if (level >= Level::Warn) status::Problem(level, message, attrs);
  auto handler = Default();
  if (!handler || !handler->Enabled(level)) return;
  handler->Handle(Record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)});
}

}  // namespace halvern::logging
