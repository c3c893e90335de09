/*
 * Wraps a libcurl URL handle and copies its parts out as strings. Parse creates the handle,
 * Resolve changes it in place, and ParseURL uses Parse and Get to collect scheme, host and port.
 * Failures carry libcurl's own text, to which ParseURL adds the redacted address.
 */
#include "httpclient/url.h"

#include <fmt/format.h>

#include "util/redact_url.h"

namespace halvern::httpclient {

util::Result<CurlURL> CurlURL::Parse(std::string_view text, unsigned flags) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return util::Fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // The object owns the handle from here, so the failing return below frees it.
  CurlURL url(handle);
  if (CURLUcode rc = curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), flags); rc != CURLUE_OK) {
    return util::Fail(curl_url_strerror(rc));
  }
  return url;
}

util::Status CurlURL::Resolve(std::string_view reference) {
  if (CURLUcode rc = curl_url_set(handle_.get(), CURLUPART_URL, std::string(reference).c_str(), 0);
      rc != CURLUE_OK) {
    return util::Fail(curl_url_strerror(rc));
  }
  return {};
}

std::string CurlURL::Get(CURLUPart part, unsigned flags) const {
  char* value = nullptr;
  std::string text;
  if (curl_url_get(handle_.get(), part, &value, flags) == CURLUE_OK && value != nullptr) text = value;
  // The value stays null when the part is missing, which curl_free accepts.
  curl_free(value);
  return text;
}

bool CurlURL::Has(CURLUPart part) const {
  char* value = nullptr;
  const bool present = curl_url_get(handle_.get(), part, &value, 0) == CURLUE_OK;
  curl_free(value);
  return present;
}

util::Result<ParsedURL> ParseURL(const std::string& url) {
  auto parsed = CurlURL::Parse(url);
  if (!parsed)
    return util::Fail(fmt::format("parse \"{}\": {}", util::RedactURL(url), parsed.error().Text()));
  std::string port = parsed->Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return ParsedURL{.scheme = parsed->Get(CURLUPART_SCHEME),
                   .host = parsed->Get(CURLUPART_HOST),
                   .port = port.empty() ? 0 : std::stoi(port)};
}

}  // namespace halvern::httpclient
