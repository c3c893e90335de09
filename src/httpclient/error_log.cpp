#include "httpclient/error_log.h"

#include "logging/logger.h"

namespace halvern::httpclient {

bool ErrorLogSender::Send(const std::string& url, const std::string& text) const {
  auto request = NewRequest("PUT", url, text);
  if (!request) {
    logging::Warn("Failed to build error log request", {{"url", url}, {"error", request.error()}});
    return false;
  }
  request->Headers.emplace_back("Content-Type", "text/plain");
  auto response = client_.Do(*request);
  if (!response) {
    logging::Warn("Failed to send standard error output", {{"url", url}, {"error", response.error()}});
    return false;
  }
  return true;
}

}  // namespace halvern::httpclient
