#pragma once

// The caller's request headers: their check before anything is sent, and the list one hop sends.

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/redirect.h"
#include "util/error.h"

namespace halvern::httpclient {

// Header names compare without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// A value with a line break (a token generator printing two lines) would add headers of its own
// choosing, so such a header fails the request before anything is sent.
util::Status CheckHeaders(const std::vector<Header>& headers);

using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The header lines of one hop: the caller's (unless the hop leaves them behind, and Content-Type
// when it leaves the body), and empty Accept and Expect lines so that libcurl adds neither.
// hasContentType tells whether the caller's Content-Type goes along.
HeaderList HopHeaders(const Request& request, const Hop& hop, bool& hasContentType);
// Appends one line to the list.
void AppendHeader(HeaderList& list, const std::string& line);

}  // namespace halvern::httpclient
