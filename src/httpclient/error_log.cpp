#include "httpclient/error_log.h"

#include "logging/logger.h"
#include "util/redact_url.h"

namespace halvern::httpclient {
namespace {

class AnswerOnly : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead&) override { return false; }
  util::Status OnBody(std::string_view) override { return {}; }
};

}  // namespace

bool ErrorLogSender::Send(const std::string& url, const std::string& text) const {
  auto request = NewRequest("PUT", url, text);
  if (!request) {
    logging::Warn("Failed to build error log request",
                  {{"url", util::RedactURL(url)}, {"error", request.error()}});
    return false;
  }
  request->headers.emplace_back("Content-Type", "text/plain");
  // Any answer will do: the body is not read, and a body that stalls does not count against it.
  AnswerOnly answer;
  if (auto sent = client_.Stream(*request, answer); !sent) {
    logging::Warn("Failed to send standard error output",
                  {{"url", util::RedactURL(url)}, {"error", sent.error()}});
    return false;
  }
  return true;
}

}  // namespace halvern::httpclient
