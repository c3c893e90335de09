#pragma once

// URLs as libcurl's own URL parser, the one its transfers use, reads them: the one place in the
// HTTP client that takes a URL apart.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::httpclient {

// A URL held in a libcurl URL handle.
class CurlURL {
 public:
  // The URL, or libcurl's reason for refusing it, which never quotes the text.
  static util::Result<CurlURL> Parse(std::string_view text, unsigned flags = 0);

  // Resolves a reference, relative or absolute, against this URL; the URL becomes the result.
  util::Status Resolve(std::string_view reference);
  // The part, or empty when the URL has none.
  std::string Get(CURLUPart part, unsigned flags = 0) const;
  bool Has(CURLUPart part) const;

 private:
  explicit CurlURL(CURLU* handle) : handle_(handle, &curl_url_cleanup) {}

  std::unique_ptr<CURLU, void (*)(CURLU*)> handle_;
};

// The parts of a request's address that choose its protocol and its proxy.
struct ParsedURL {
  std::string scheme;
  std::string host;
  int port = 0;  // the scheme's default when the address names none
};

// An error names the address without its password.
util::Result<ParsedURL> ParseURL(const std::string& url);

}  // namespace halvern::httpclient
