#pragma once

#include <string>

#include "kit/bootstrap_endpoint.h"
#include "model/request.h"
#include "send_options.h"
#include "util/error.h"

namespace halvern::devcloud {

// What the service asks of the broker for one send: a fresh message id, the sub-request of the
// kind (the sample catalogue's entries unless named otherwise), the environment in Base64 and the
// secret environment sealed with the client's credential key, and the error log address of the
// storage endpoint. uploadFile is the file an upload names; uploadID names its target.
struct BuiltRequest {
  model::Request request;
  std::string uploadID;  // upload only
};

util::Result<BuiltRequest> BuildRequest(const SendOptions& options, const devkit::IssuedClient& client,
                                        int storagePort, const std::string& uploadFile);

}  // namespace halvern::devcloud
