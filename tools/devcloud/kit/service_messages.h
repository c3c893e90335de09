#pragma once

#include <string>

#include "kit/bootstrap_endpoint.h"
#include "model/response.h"
#include "util/error.h"

namespace halvern::devkit {

// What the service does with the keys of one issued client: seal requests for it and open the
// responses it publishes.

// The envelope for requestJson, sealed with the client's message key.
util::Result<std::string> SealRequest(const IssuedClient& client, const std::string& requestJson);
// An encrypted_environment value: sealed with the client's credential key.
util::Result<std::string> SealEnvironmentValue(const IssuedClient& client, const std::string& value);

struct OpenedResponse {
  model::Response response{};  // as decoded; its Credential is the sealed text as received
  std::string credential{};    // opened with the client's credential key; "" when none
};

// Opens a payload from the client's response topic: the envelope with the message key, the
// credential with the credential key.
util::Result<OpenedResponse> OpenResponse(const IssuedClient& client, const std::string& payload);

}  // namespace halvern::devkit
