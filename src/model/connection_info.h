#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"

namespace halvern::model {

struct MqttCredentials {
  std::string username{};
  std::string password{};  // secret

  // "MqttCredentials(username=...)"; the password never appears.
  std::string String() const;
  // A group with the single attribute username.
  logging::Group LogValue() const;
};

// What the bootstrap answer tells the broker about its MQTT connection. Read-only once normalised.
struct ConnectionInfo {
  std::string mqttEndpoint{};
  model::MqttCredentials mqttCredentials{};
  std::string authTokenKeyName{};
  std::string authTokenSigningKey{};  // secret
  std::string requestTopic{};
  std::string respondTopic{};
  std::string payloadPlaintextKey{};  // secret
  std::string clientID{};
  std::int64_t mqttKeepAliveSeconds = 0;
  std::int64_t mqttDisconnectSeconds = 0;
  std::int64_t mqttPingTimeoutMillis = 0;
  std::int64_t mqttSubscribeTimeoutSeconds = 0;
  std::int64_t clientRotateOverlapSeconds = 0;
  std::int64_t maxCredentialSizeKB = 0;
  std::int64_t maxPermissionTimeout = 0;
  std::int64_t maxScanTimeout = 0;
  std::int64_t maxRotateTimeout = 0;

  // "MqttConnectionInfo(...)" without any secret.
  std::string String() const;
  // Fifteen attributes without any secret.
  logging::Group LogValue() const;
};

util::Result<ConnectionInfo> DecodeConnectionInfo(std::string_view json);
// The service's side of the exchange; used by tests and stand-ins.
std::string EncodeConnectionInfo(const ConnectionInfo& info);

}  // namespace halvern::model
