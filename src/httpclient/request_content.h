#pragma once

// What one hop of an exchange sends: method, headers and body.

#include <curl/curl.h>

#include "httpclient/client.h"
#include "httpclient/headers.h"
#include "httpclient/multipart.h"
#include "httpclient/redirect.h"
#include "util/error.h"

namespace halvern::httpclient {

// Kept alive until the hop's transfer ends: libcurl reads them while it sends.
struct HopContent {
  HeaderList headers{nullptr, &curl_slist_free_all};
  MimeBody mime{nullptr, &curl_mime_free};
};

// Sets method, headers and body of one hop on the handle: the caller's, less what the hop leaves
// behind.
util::Status SetContent(CURL* handle, const Request& request, const Hop& hop, HopContent& content);

}  // namespace halvern::httpclient
