#pragma once

#include <string>

#include "httpclient/client.h"

namespace halvern::httpclient {

// Delivers the error output of a failed script to the request's error log address with a PUT.
class ErrorLogSender {
 public:
  explicit ErrorLogSender(Client client) : client_(std::move(client)) {}

  // True when the target answered at all, whatever the status; false (after a warning) when the
  // request could not be built or sent. Never throws.
  bool Send(const std::string& url, const std::string& text) const;

 private:
  Client client_;
};

}  // namespace halvern::httpclient
