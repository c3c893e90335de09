#pragma once

#include <string>

namespace halvern::httpclient {

// "halvern-broker/" and the build version: the User-Agent of every HTTP request that sets none,
// and of the CONNECT request of the MQTT proxy tunnel.
const std::string& DefaultUserAgent();

}  // namespace halvern::httpclient
