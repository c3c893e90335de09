#include "httpclient/redirect.h"

#include <algorithm>
#include <cctype>

#include "httpclient/url.h"

namespace halvern::httpclient {
namespace {

std::string part(const CurlURL& url, CURLUPart which, unsigned flags = 0) {
  std::string text = url.Get(which, flags);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool sameOrigin(const CurlURL& a, const CurlURL& b) {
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

  auto next = CurlURL::Parse(current.url);
  if (!next || !next->Resolve(location)) return util::Fail("redirect to an unusable address");
  auto first = CurlURL::Parse(firstURL);
  if (!first || !next->Has(CURLUPART_URL)) return util::Fail("redirect to an unusable address");
  Hop hop{.method = current.method, .url = next->Get(CURLUPART_URL)};

  const bool keepsMethod = status == 307 || status == 308;
  hop.carriesBody = current.carriesBody && keepsMethod;
  if (!keepsMethod && hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";

  if (!sameOrigin(*first, *next)) {
    hop.carriesHeaders = false;
    hop.carriesBody = false;
    if (hop.method != "GET" && hop.method != "HEAD") return std::nullopt;
  } else {
    hop.carriesHeaders = current.carriesHeaders;
  }
  return hop;
}

}  // namespace halvern::httpclient
