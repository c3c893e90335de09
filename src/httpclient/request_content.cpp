#include "httpclient/request_content.h"

#include <string>

namespace halvern::httpclient {
namespace {

// A body of bytes, or an empty one where the hop leaves the caller's behind.
void setBytes(CURL* h, const Request& request, const Hop& hop, bool hasContentType, HopContent& content) {
  static const std::string kNoBody;
  const std::string& body = hop.carriesBody ? request.body : kNoBody;
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  if (!hasContentType) AppendHeader(content.headers, "Content-Type:");  // no form encoding is implied
}

}  // namespace

util::Status SetContent(CURL* h, const Request& request, const Hop& hop, HopContent& content) {
  bool hasContentType = false;
  content.headers = HopHeaders(request, hop, hasContentType);
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.carriesBody && request.form) {
    auto mime = BuildForm(h, *request.form);
    if (!mime) return util::Fail(mime.error());
    content.mime = std::move(*mime);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, content.mime.get());
  } else if (hop.method != "GET" || (hop.carriesBody && !request.body.empty())) {
    setBytes(h, request, hop, hasContentType, content);
  }
  if (hop.method != "GET" && hop.method != "POST" && hop.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, content.headers.get());
  return {};
}

}  // namespace halvern::httpclient
