#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kit/bootstrap_endpoint.h"
#include "kit/local_ca.h"
#include "kit/mosquitto.h"

namespace halvern::devkit {

struct LocalCloudOptions {
  std::string tenant = "acme";
  std::string token{};       // what both authentication headers must carry; empty: a random one
  bool persistence = false;  // mosquitto keeps sessions and queued messages across a restart
  std::string mosquittoExtraConfig{};
};

// The cloud service on one machine: a throw-away CA, mosquitto over TLS on a free loopback port,
// and the HTTPS bootstrap endpoint at https://<tenant>.localhost:<port>/api/broker/bootstrap
// (libcurl resolves names under localhost to loopback) handing out connections to that mosquitto.
// A broker pointed at it trusts CA().CertPath() for both HTTPS and MQTT.
class LocalCloud {
 public:
  static constexpr const char* kServiceDomain = "localhost";
  static constexpr const char* kTopicRoot = "halvern";

  // Everything goes below dir: ca/, mosquitto/.
  LocalCloud(const std::filesystem::path& dir, LocalCloudOptions options = {});
  ~LocalCloud();
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  const LocalCA& CA() const { return ca_; }
  const std::string& Tenant() const { return options_.tenant; }
  const std::string& Token() const { return options_.token; }
  const std::string& SigningKeyPem() const { return signingKeyPem_; }
  BootstrapEndpoint& Endpoint() { return *endpoint_; }
  const BootstrapEndpoint& Endpoint() const { return *endpoint_; }
  Mosquitto& Broker() { return *broker_; }
  const Mosquitto& Broker() const { return *broker_; }

  // Every response topic of the tenant's brokers: <root>/<tenant>/+/responses.
  std::string ResponseFilter() const;

 private:
  LocalCloudOptions options_;
  LocalCA ca_;
  std::string signingKeyPem_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<BootstrapEndpoint> endpoint_;
};

// A random text of 2 * bytes lower-case hexadecimal digits.
std::string RandomHex(std::size_t bytes);

}  // namespace halvern::devkit
