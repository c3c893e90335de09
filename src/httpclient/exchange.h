#pragma once

// One hop of an exchange on a leased transfer handle: one curl_easy_perform, whose answer either
// goes to the caller's handler or names the redirect to take next.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "httpclient/redirect.h"
#include "httpclient/transport.h"
#include "httpclient/url.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::httpclient {

struct HopRequest {
  CURL* handle;
  const Transport& transport;
  const Request& request;
  const Hop& hop;
  const ParsedURL& target;              // hop.url's parts
  int redirectsLeft;                    // of the exchange
  std::chrono::milliseconds timeLimit;  // what is left of the exchange's
  const util::Context& ctx;
};

// The hop after this one when its answer is a redirect to follow; nothing when the answer went to
// the handler (or the handler stopped it). An error is the exchange's, ready for the caller.
util::Result<std::optional<Hop>> PerformHop(const HopRequest& hop, ResponseHandler& handler);

// The exchange's error: its method and address (without a password) before the cause.
util::Error ExchangeFailure(const Request& request, const std::string& cause,
                            util::ErrorKind kind = util::ErrorKind::None);
// The exchange's error once the caller's context has ended.
util::Error ExchangeGivenUp(const Request& request, const util::Context& ctx);

}  // namespace halvern::httpclient
