#include "model/connection_info.h"

#include <fmt/format.h>

#include "model/json_read.h"

namespace halvern::model {

std::string MqttCredentials::String() const { return fmt::format("MqttCredentials(username={})", Username); }

logging::Group MqttCredentials::LogValue() const { return {{"username", Username}}; }

std::string ConnectionInfo::String() const {
  return fmt::format(
      "MqttConnectionInfo(mqttEndpoint={}, mqttCredentials={}, authTokenKeyName={}, requestTopic={}, "
      "respondTopic={}, clientId={}, mqttKeepAliveSeconds={}, mqttDisconnectSeconds={}, "
      "mqttPingTimeoutMillis={}, mqttSubscribeTimeoutSeconds={}, clientRotateOverlapSeconds={}, "
      "maxCredentialSizeKB={}, maxPermissionTimeout={}, maxScanTimeout={}, maxRotateTimeout={})",
      MqttEndpoint, MqttCredentials.String(), AuthTokenKeyName, RequestTopic, RespondTopic, ClientID,
      MqttKeepAliveSeconds, MqttDisconnectSeconds, MqttPingTimeoutMillis, MqttSubscribeTimeoutSeconds,
      ClientRotateOverlapSeconds, MaxCredentialSizeKB, MaxPermissionTimeout, MaxScanTimeout,
      MaxRotateTimeout);
}

logging::Group ConnectionInfo::LogValue() const {
  return {
      {"mqttEndpoint", MqttEndpoint},
      {"mqttCredentials", MqttCredentials.LogValue()},
      {"authTokenKeyName", AuthTokenKeyName},
      {"requestTopic", RequestTopic},
      {"respondTopic", RespondTopic},
      {"clientId", ClientID},
      {"mqttKeepAliveSeconds", MqttKeepAliveSeconds},
      {"mqttDisconnectSeconds", MqttDisconnectSeconds},
      {"mqttPingTimeoutMillis", MqttPingTimeoutMillis},
      {"mqttSubscribeTimeoutSeconds", MqttSubscribeTimeoutSeconds},
      {"clientRotateOverlapSeconds", ClientRotateOverlapSeconds},
      {"maxCredentialSizeKB", MaxCredentialSizeKB},
      {"maxPermissionTimeout", MaxPermissionTimeout},
      {"maxScanTimeout", MaxScanTimeout},
      {"maxRotateTimeout", MaxRotateTimeout},
  };
}

util::Result<ConnectionInfo> DecodeConnectionInfo(std::string_view json) {
  return json_detail::Decode<ConnectionInfo>(json, [](const json_detail::Json& doc) {
    const json_detail::ObjectReader r(doc, "");
    ConnectionInfo c;
    r.Get("mqtt_endpoint", c.MqttEndpoint);
    r.GetRecord("mqtt_credentials", c.MqttCredentials,
                [](const json_detail::ObjectReader& cr, model::MqttCredentials& m) {
                  cr.Get("username", m.Username);
                  cr.Get("password", m.Password);
                });
    r.Get("auth_token_key_name", c.AuthTokenKeyName);
    r.Get("auth_token_signing_key", c.AuthTokenSigningKey);
    r.Get("request_topic", c.RequestTopic);
    r.Get("respond_topic", c.RespondTopic);
    r.Get("payload_plaintext_key", c.PayloadPlaintextKey);
    r.Get("client_id", c.ClientID);
    r.Get("mqtt_keep_alive_seconds", c.MqttKeepAliveSeconds);
    r.Get("mqtt_disconnect_seconds", c.MqttDisconnectSeconds);
    r.Get("mqtt_ping_timeout_millis", c.MqttPingTimeoutMillis);
    r.Get("mqtt_subscribe_timeout_seconds", c.MqttSubscribeTimeoutSeconds);
    r.Get("client_rotate_overlap_seconds", c.ClientRotateOverlapSeconds);
    r.Get("max_credential_size_kb", c.MaxCredentialSizeKB);
    r.Get("max_permission_timeout", c.MaxPermissionTimeout);
    r.Get("max_scan_timeout", c.MaxScanTimeout);
    r.Get("max_rotate_timeout", c.MaxRotateTimeout);
    return c;
  });
}

std::string EncodeConnectionInfo(const ConnectionInfo& c) {
  const json_detail::OrderedJson j{
      {"mqtt_endpoint", c.MqttEndpoint},
      {"mqtt_credentials",
       {{"username", c.MqttCredentials.Username}, {"password", c.MqttCredentials.Password}}},
      {"auth_token_key_name", c.AuthTokenKeyName},
      {"auth_token_signing_key", c.AuthTokenSigningKey},
      {"request_topic", c.RequestTopic},
      {"respond_topic", c.RespondTopic},
      {"payload_plaintext_key", c.PayloadPlaintextKey},
      {"client_id", c.ClientID},
      {"mqtt_keep_alive_seconds", c.MqttKeepAliveSeconds},
      {"mqtt_disconnect_seconds", c.MqttDisconnectSeconds},
      {"mqtt_ping_timeout_millis", c.MqttPingTimeoutMillis},
      {"mqtt_subscribe_timeout_seconds", c.MqttSubscribeTimeoutSeconds},
      {"client_rotate_overlap_seconds", c.ClientRotateOverlapSeconds},
      {"max_credential_size_kb", c.MaxCredentialSizeKB},
      {"max_permission_timeout", c.MaxPermissionTimeout},
      {"max_scan_timeout", c.MaxScanTimeout},
      {"max_rotate_timeout", c.MaxRotateTimeout},
  };
  return json_detail::Dump(j);
}

}  // namespace halvern::model
