#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "model/enums.h"
#include "util/error.h"

namespace halvern::model {

// The broker's answer to one request.
struct Response {
  std::string messageID{};
  std::string clientID{};
  // The request's resource action exactly as received.
  std::string action{};
  model::Status status = model::Status::Fail;
  // Script output on success; sealed before encoding and never shown in logs.
  std::string credential{};
  // The length of the script's whole output when Credential holds only its start (the capture
  // stops past what any credential may be); 0 when Credential is whole. Not part of the JSON form.
  std::uint64_t credentialBytes = 0;
  model::ErrorReason errorReason = model::ErrorReason::None;
  std::string errorDetail{};
  std::string filename{};
  // The detail is a failed script's standard output, which may hold a credential: it goes to the
  // service but never to a log, where only its length shows. Not part of the JSON form.
  bool errorDetailFromStdOut = false;

  // "Response(messageId=..., credential=REDACTED, ...)"; this and LogValue are the log forms.
  std::string String() const;
  // Seven attributes; never the credential.
  logging::Group LogValue() const;
};

// The JSON text of a response, keys in their fixed order.
std::string EncodeResponse(const Response& response);
// Reads a response (for tests and stand-ins of the service); an unknown status or reason is an error.
util::Result<Response> DecodeResponse(std::string_view json);

}  // namespace halvern::model
