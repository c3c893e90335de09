/*
 * Builds the text at the first call and returns the same string afterwards.
 */
#include "httpclient/user_agent.h"

#include "config/version.h"

namespace halvern::httpclient {

const std::string& DefaultUserAgent() {
  static const std::string kValue = "halvern-broker/" + config::BrokerVersion();
  return kValue;
}

}  // namespace halvern::httpclient
