#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"
#include "model/enums.h"
#include "util/error.h"

namespace halvern::model {

// The broker's answer to one request.
struct Response {
  std::string MessageID{};
  std::string ClientID{};
  // The request's resource action exactly as received.
  std::string Action{};
  model::Status Status = model::Status::Fail;
  // Script output on success; sealed before encoding and never shown in logs.
  std::string Credential{};
  model::ErrorReason ErrorReason = model::ErrorReason::None;
  std::string ErrorDetail{};
  std::string Filename{};

  // "Response(messageId=..., credential=REDACTED, ...)".
  std::string String() const;
  // Seven attributes; never the credential.
  logging::Group LogValue() const;
};

// The JSON text of a response, keys in their fixed order.
std::string EncodeResponse(const Response& response);
// Reads a response (for tests and stand-ins of the service); an unknown status or reason is an error.
util::Result<Response> DecodeResponse(std::string_view json);

}  // namespace halvern::model
