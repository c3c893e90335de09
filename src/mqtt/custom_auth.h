#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::mqtt {

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// s unchanged when it already holds a "%", else queryEscape(s).
std::string EnsureURLEncoded(std::string_view s);

// The MQTT user name that carries the custom authorizer's token and signature as query parameters.
std::string BuildAWSIoTCustomAuthUsername(std::string_view username, std::string_view authorizerName,
                                          std::string_view tokenKeyName, std::string_view token,
                                          std::string_view signature);

// Standard Base64 of n bytes from the system's cryptographic random source.
util::Result<std::string> RandomBase64(std::size_t n);

}  // namespace halvern::mqtt
