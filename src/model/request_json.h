#pragma once

#include <string>
#include <string_view>

#include "model/request.h"
#include "util/error.h"

namespace halvern::model {

// Reads the JSON text of a request. Unknown keys are ignored and null reads as empty; malformed
// JSON or a value of the wrong type is an error.
util::Result<Request> DecodeRequest(std::string_view json);

// Reads only "messageId" of a JSON object: what can still be answered of a malformed request.
util::Result<std::string> DecodeMessageID(std::string_view json);

// The JSON text of a request (the service's side of the wire; used by tests and stand-ins).
std::string EncodeRequest(const Request& request);

}  // namespace halvern::model
