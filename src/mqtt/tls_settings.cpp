#include "mqtt/tls_settings.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "httpclient/trust_store.h"

namespace halvern::mqtt {

std::vector<std::string> WithMqttALPN(std::vector<std::string> protocols) {
  if (std::find(protocols.begin(), protocols.end(), kMqttALPN) == protocols.end()) {
    protocols.insert(protocols.begin(), std::string(kMqttALPN));
  }
  return protocols;
}

mqtt5::TlsSettings MqttTLSConfig(const BootstrapperSettings& settings) {
  mqtt5::TlsSettings tls;
  tls.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (settings.tlsConfig) {
    settings.tlsConfig->ApplyTo(tls.context->native_handle());
  } else {
    // The system roots that the HTTPS client parsed already, not parsed again.
    SSL_CTX_set1_cert_store(tls.context->native_handle(), httpclient::RootSet::System()->NewStore({}).get());
  }
  // Asio's tls_client context allows TLS 1.0 (0 would mean no minimum at all).
  if (SSL_CTX_get_min_proto_version(tls.context->native_handle()) < TLS1_2_VERSION) {
    SSL_CTX_set_min_proto_version(tls.context->native_handle(), TLS1_2_VERSION);
  }
  if (!settings.skipCustomAuth) tls.alpn = WithMqttALPN(std::move(tls.alpn));
  return tls;
}

}  // namespace halvern::mqtt
