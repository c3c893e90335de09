#include "httpclient/user_agent.h"

#include "config/version.h"

namespace halvern::httpclient {

const std::string& DefaultUserAgent() {
  static const std::string value = "halvern-broker/" + config::BrokerVersion();
  return value;
}

}  // namespace halvern::httpclient
