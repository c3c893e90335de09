#pragma once

// A multipart/form-data body, built in memory from the caller's parts.

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "httpclient/client.h"
#include "util/error.h"

namespace halvern::httpclient {

using MimeBody = std::unique_ptr<curl_mime, void (*)(curl_mime*)>;

// The form for the transfer handle; libcurl picks its boundary and sets its Content-Type.
util::Result<MimeBody> BuildForm(CURL* handle, const std::vector<FormPart>& parts);

}  // namespace halvern::httpclient
