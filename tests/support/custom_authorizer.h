#pragma once

#include <string>
#include <vector>

#include "model/connection_info.h"
#include "util/error.h"

namespace halvern::testing {

// The user names mosquitto logged for connections of clientID, oldest first.
std::vector<std::string> LoggedUsernames(const std::string& mosquittoLog, const std::string& clientID);

// What the service's custom authorizer checks of one MQTT user name: it is the connection's user
// name followed by "?<key name>=<token>&x-amz-customauthorizer-signature=<signature>" (both
// values query-escaped), and the signature is RSA PKCS#1 v1.5 SHA-256 over the token under the
// connection's signing key. Checked with OpenSSL alone, not with the broker's own code.
util::Status CheckCustomAuthUsername(const std::string& username, const model::ConnectionInfo& info);

}  // namespace halvern::testing
