#include "mqtt/tls_settings.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "httpclient/platform_roots.h"

namespace halvern::mqtt {

std::vector<std::string> WithMqttALPN(std::vector<std::string> protocols) {
  if (std::find(protocols.begin(), protocols.end(), kMqttALPN) == protocols.end()) {
    protocols.insert(protocols.begin(), std::string(kMqttALPN));
  }
  return protocols;
}

mqtt5::TlsSettings MqttTLSConfig(const BootstrapperSettings& settings) {
  mqtt5::TlsSettings tls;
  if (settings.tlsConfig) {
    tls.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    settings.tlsConfig->ApplyTo(tls.context->native_handle());
  } else {
    tls.context = mqtt5::DefaultTlsContext();
    httpclient::AddPlatformRoots(SSL_CTX_get_cert_store(tls.context->native_handle()));
  }
  if (SSL_CTX_get_min_proto_version(tls.context->native_handle()) == 0) {
    SSL_CTX_set_min_proto_version(tls.context->native_handle(), TLS1_2_VERSION);
  }
  if (!settings.skipCustomAuth) tls.alpn = WithMqttALPN(std::move(tls.alpn));
  return tls;
}

}  // namespace halvern::mqtt
