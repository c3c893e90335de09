#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"

namespace halvern::model {

struct MqttCredentials {
  std::string Username{};
  std::string Password{};  // secret

  // "MqttCredentials(username=...)"; the password never appears.
  std::string String() const;
  // A group with the single attribute username.
  logging::Group LogValue() const;
};

// What the bootstrap answer tells the broker about its MQTT connection. Read-only once normalised.
struct ConnectionInfo {
  std::string MqttEndpoint{};
  model::MqttCredentials MqttCredentials{};
  std::string AuthTokenKeyName{};
  std::string AuthTokenSigningKey{};  // secret
  std::string RequestTopic{};
  std::string RespondTopic{};
  std::string PayloadPlaintextKey{};  // secret
  std::string ClientID{};
  std::int64_t MqttKeepAliveSeconds = 0;
  std::int64_t MqttDisconnectSeconds = 0;
  std::int64_t MqttPingTimeoutMillis = 0;
  std::int64_t MqttSubscribeTimeoutSeconds = 0;
  std::int64_t ClientRotateOverlapSeconds = 0;
  std::int64_t MaxCredentialSizeKB = 0;
  std::int64_t MaxPermissionTimeout = 0;
  std::int64_t MaxScanTimeout = 0;
  std::int64_t MaxRotateTimeout = 0;

  // "MqttConnectionInfo(...)" without any secret.
  std::string String() const;
  // Fifteen attributes without any secret.
  logging::Group LogValue() const;
};

util::Result<ConnectionInfo> DecodeConnectionInfo(std::string_view json);
// The service's side of the exchange; used by tests and stand-ins.
std::string EncodeConnectionInfo(const ConnectionInfo& info);

}  // namespace halvern::model
