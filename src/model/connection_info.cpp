/*
 * Converts the MQTT connection record between JSON text and ConnectionInfo, and renders it for
 * logs. Decoding hands the parsed document to one callback that fills a default-built record field
 * by field, and encoding writes the same keys back. The two log forms list fifteen fields each,
 * while the JSON forms also carry the password and two keys that must stay out of logs. Nothing
 * ties these lists together, so a new field has to be added by hand to each one that needs it.
 */
#include "model/connection_info.h"

#include <fmt/format.h>

#include "model/json_read.h"

namespace halvern::model {

std::string MqttCredentials::String() const { return fmt::format("MqttCredentials(username={})", username); }

logging::Group MqttCredentials::LogValue() const { return {{"username", username}}; }

std::string ConnectionInfo::String() const {
  // Placeholders and arguments pair up by position. Swapping two of the integers still compiles
  // and prints them under the wrong names. The signing key and the payload key are left out
  // because they are secrets.
  return fmt::format(
      "MqttConnectionInfo(mqttEndpoint={}, mqttCredentials={}, authTokenKeyName={}, requestTopic={}, "
      "respondTopic={}, clientId={}, mqttKeepAliveSeconds={}, mqttDisconnectSeconds={}, "
      "mqttPingTimeoutMillis={}, mqttSubscribeTimeoutSeconds={}, clientRotateOverlapSeconds={}, "
      "maxCredentialSizeKB={}, maxPermissionTimeout={}, maxScanTimeout={}, maxRotateTimeout={})",
      mqttEndpoint, mqttCredentials.String(), authTokenKeyName, requestTopic, respondTopic, clientID,
      mqttKeepAliveSeconds, mqttDisconnectSeconds, mqttPingTimeoutMillis, mqttSubscribeTimeoutSeconds,
      clientRotateOverlapSeconds, maxCredentialSizeKB, maxPermissionTimeout, maxScanTimeout,
      maxRotateTimeout);
}

logging::Group ConnectionInfo::LogValue() const {
  // The credentials go in as a nested group built by their own LogValue, which keeps the password
  // out here too.
  return {
      {"mqttEndpoint", mqttEndpoint},
      {"mqttCredentials", mqttCredentials.LogValue()},
      {"authTokenKeyName", authTokenKeyName},
      {"requestTopic", requestTopic},
      {"respondTopic", respondTopic},
      {"clientId", clientID},
      {"mqttKeepAliveSeconds", mqttKeepAliveSeconds},
      {"mqttDisconnectSeconds", mqttDisconnectSeconds},
      {"mqttPingTimeoutMillis", mqttPingTimeoutMillis},
      {"mqttSubscribeTimeoutSeconds", mqttSubscribeTimeoutSeconds},
      {"clientRotateOverlapSeconds", clientRotateOverlapSeconds},
      {"maxCredentialSizeKB", maxCredentialSizeKB},
      {"maxPermissionTimeout", maxPermissionTimeout},
      {"maxScanTimeout", maxScanTimeout},
      {"maxRotateTimeout", maxRotateTimeout},
  };
}

util::Result<ConnectionInfo> DecodeConnectionInfo(std::string_view json) {
  return json_detail::Decode<ConnectionInfo>(json, [](const json_detail::Json& doc) {
    // With an empty path, errors name top-level members by their bare key, as in "client_id".
    const json_detail::ObjectReader r(doc, "");
    // A missing or null key leaves the default in place, so the caller sees an empty text or 0 and
    // cannot tell it from a value that was sent as such.
    ConnectionInfo c;
    r.Get("mqtt_endpoint", c.mqttEndpoint);
    // The credentials are not optional, so this overload fills them in place. The nested reader
    // extends the path: a numeric password is reported as field "mqtt_credentials.password".
    r.GetRecord("mqtt_credentials", c.mqttCredentials,
                [](const json_detail::ObjectReader& cr, model::MqttCredentials& m) {
                  cr.Get("username", m.username);
                  cr.Get("password", m.password);
                });
    r.Get("auth_token_key_name", c.authTokenKeyName);
    r.Get("auth_token_signing_key", c.authTokenSigningKey);
    r.Get("request_topic", c.requestTopic);
    r.Get("respond_topic", c.respondTopic);
    r.Get("payload_plaintext_key", c.payloadPlaintextKey);
    r.Get("client_id", c.clientID);
    // Integers must be written as such: 30 is accepted, while 30.0 is a float to the parser and
    // fails the whole decode.
    r.Get("mqtt_keep_alive_seconds", c.mqttKeepAliveSeconds);
    r.Get("mqtt_disconnect_seconds", c.mqttDisconnectSeconds);
    r.Get("mqtt_ping_timeout_millis", c.mqttPingTimeoutMillis);
    r.Get("mqtt_subscribe_timeout_seconds", c.mqttSubscribeTimeoutSeconds);
    r.Get("client_rotate_overlap_seconds", c.clientRotateOverlapSeconds);
    r.Get("max_credential_size_kb", c.maxCredentialSizeKB);
    r.Get("max_permission_timeout", c.maxPermissionTimeout);
    r.Get("max_scan_timeout", c.maxScanTimeout);
    r.Get("max_rotate_timeout", c.maxRotateTimeout);
    return c;
  });
}

std::string EncodeConnectionInfo(const ConnectionInfo& c) {
  // The keys must match those read in DecodeConnectionInfo, since unknown keys are ignored there
  // and a misspelt one would silently decode to a default.
  const json_detail::OrderedJson j{
      {"mqtt_endpoint", c.mqttEndpoint},
      {"mqtt_credentials",
       {{"username", c.mqttCredentials.username}, {"password", c.mqttCredentials.password}}},
      {"auth_token_key_name", c.authTokenKeyName},
      {"auth_token_signing_key", c.authTokenSigningKey},
      {"request_topic", c.requestTopic},
      {"respond_topic", c.respondTopic},
      {"payload_plaintext_key", c.payloadPlaintextKey},
      {"client_id", c.clientID},
      {"mqtt_keep_alive_seconds", c.mqttKeepAliveSeconds},
      {"mqtt_disconnect_seconds", c.mqttDisconnectSeconds},
      {"mqtt_ping_timeout_millis", c.mqttPingTimeoutMillis},
      {"mqtt_subscribe_timeout_seconds", c.mqttSubscribeTimeoutSeconds},
      {"client_rotate_overlap_seconds", c.clientRotateOverlapSeconds},
      {"max_credential_size_kb", c.maxCredentialSizeKB},
      {"max_permission_timeout", c.maxPermissionTimeout},
      {"max_scan_timeout", c.maxScanTimeout},
      {"max_rotate_timeout", c.maxRotateTimeout},
  };
  return json_detail::Dump(j);
}

}  // namespace halvern::model
