#include "httpclient/redirect.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace halvern::httpclient {
namespace {

using URLHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;

URLHandle parse(std::string_view url) {
  URLHandle handle(curl_url(), &curl_url_cleanup);
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    handle.reset();
  }
  return handle;
}

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  std::string text;
  if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value != nullptr) text = value;
  curl_free(value);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool sameOrigin(CURLU* a, CURLU* b) {
  return part(a, CURLUPART_SCHEME) == part(b, CURLUPART_SCHEME) &&
         part(a, CURLUPART_HOST) == part(b, CURLUPART_HOST) &&
         part(a, CURLUPART_PORT, CURLU_DEFAULT_PORT) == part(b, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

util::Result<std::optional<Hop>> NextHop(const Hop& current, std::string_view firstURL, long status,
                                         std::string_view location) {
  if (!isRedirect(status) || location.empty()) return std::nullopt;

  // Setting a relative address on a handle that holds one resolves it against that one.
  URLHandle next = parse(current.url);
  if (!next || curl_url_set(next.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return util::Fail("redirect to an unusable address");
  }
  URLHandle first = parse(firstURL);
  char* resolved = nullptr;
  if (!first || curl_url_get(next.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return util::Fail("redirect to an unusable address");
  }
  Hop hop{.method = current.method, .url = resolved};
  curl_free(resolved);

  const bool keepsMethod = status == 307 || status == 308;
  hop.carriesBody = current.carriesBody && keepsMethod;
  if (!keepsMethod && hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";

  if (!sameOrigin(first.get(), next.get())) {
    hop.carriesHeaders = false;
    hop.carriesBody = false;
    if (hop.method != "GET" && hop.method != "HEAD") return std::nullopt;
  } else {
    hop.carriesHeaders = current.carriesHeaders;
  }
  return hop;
}

}  // namespace halvern::httpclient
