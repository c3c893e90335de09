#pragma once

// Which redirects an exchange follows, and what of the caller's request goes along with each.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::httpclient {

// Redirects followed at most in one exchange.
inline constexpr int kMaxRedirects = 10;

// One request of an exchange: the caller's own, then one for each redirect followed.
struct Hop {
  std::string method;
  std::string url;
  bool carriesHeaders = true;  // the caller's headers go along
  bool carriesBody = true;     // the caller's body or form goes along
};

// The hop after an answer to `current`, or nothing when the answer is the final one.
//
// Redirects are 301, 302, 303, 307 and 308 with a Location (resolved against current.URL). 301,
// 302 and 303 turn every method but GET and HEAD into a GET without body; 307 and 308 keep method
// and body. A hop to another origin (scheme, host or port) than firstURL's carries none of the
// caller's headers and no body, so such a redirect is followed only when it leads to a GET or a
// HEAD; otherwise the redirect is the final answer. What a hop has dropped never comes back on a
// later hop. An unusable Location is an error.
util::Result<std::optional<Hop>> NextHop(const Hop& current, std::string_view firstURL, long status,
                                         std::string_view location);

}  // namespace halvern::httpclient
