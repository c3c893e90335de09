#include "httpclient/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "util/redact_url.h"

namespace halvern::httpclient {

util::Result<ParsedURL> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::Fail(fmt::format("parse \"{}\": {}", util::RedactURL(url), curl_url_strerror(rc)));
  }
  ParsedURL out;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(handle.get(), which, &value, flags) == CURLUE_OK && value != nullptr) text = value;
    curl_free(value);
    return text;
  };
  out.scheme = part(CURLUPART_SCHEME, 0);
  out.host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::stoi(port);
  return out;
}

}  // namespace halvern::httpclient
