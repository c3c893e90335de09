#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "util/error.h"

namespace halvern::config {

// The "bootstrap" mapping: how the broker registers with the service.
struct Bootstrap {
  std::int64_t port = 0;  // 0 and 443 mean the default HTTPS port
  std::string executionEnvironment;
  std::string scriptsPath;  // empty: "bootstrap"
  std::string tenantSubdomain;
  std::string authenticationToken;
  std::string authenticationTokenGenerator;
  std::string brokerNameGenerator;
  std::string resourcesGenerator;
};

// The "http_proxy" mapping: the proxy for every outbound connection.
struct HTTPProxy {
  std::string host;
  std::int64_t port = 0;  // 0: no port in the proxy address
  std::string username;   // empty: no credentials
  std::string password;
};

// The "logging" mapping inside "config". Raw values: the logging set-up substitutes the defaults.
struct LoggingConfig {
  std::string level;
  std::string format;
  std::string file;
  std::int64_t maxSizeMB = 0;
  std::int64_t maxAgeDays = 0;
  std::int64_t totalSizeCapMB = 0;
  bool logDecodedEnvironment = false;

 private:
  friend LoggingConfig LoadLoggingConfig(const std::string& path, const EnvLookup& lookup);
  // Logs nothing: it runs before logging is set up. Values that do not parse are ignored.
  void applyEnvOverrides(const EnvLookup& lookup);
};

// The "config" mapping. Loaded once at start, then shared read-only by every component.
struct Config {
  std::int64_t version = 0;
  std::string executionEnvironment;
  std::string cachePath;
  config::Bootstrap bootstrap;
  std::optional<config::HTTPProxy> httpProxy;  // absent: the process environment's proxy settings
  std::string caCertificatePath;
  std::int64_t maxConcurrentScans = 0;
  std::int64_t maxConcurrentRotates = 0;
  std::int64_t maxConcurrentVerifications = 0;
  std::string runInstanceID;  // never read from the file; set at start-up
  // Keys of the file that nothing reads, as dotted paths; each is logged at warning level.
  std::vector<std::string> unknownKeys;

  // Applies the HALVERN_BROKER_ variables, the token precedence and the minimums. An integer
  // variable that does not parse stops it with an error of kind Fatal: a run ends with status 2.
  util::Status ApplyEnvOverrides(const EnvLookup& lookup);

  // ":<port>" for the bootstrap URL, or empty for the default HTTPS port.
  std::string GetBootstrapPort() const;
  std::string GetCachePath() const;
  std::string GetScriptsPath() const;

 private:
  friend util::Result<Config> Load(const std::string& path, const EnvLookup& lookup);
  void clampMinimums();
  util::Status validateHTTPProxy() const;
};

// Whether the tenant can name the bootstrap host: dot-separated labels of 1 to 63 letters, digits
// and '-', none beginning or ending with '-'. The error says what is wrong, for the operator.
util::Status CheckTenant(const std::string& tenant);

// Reads only config.logging from the file, then applies the logging variables. Never fails: a
// missing, unreadable or malformed file gives the empty record plus the variables.
LoggingConfig LoadLoggingConfig(const std::string& path, const EnvLookup& lookup);

// Reads the configuration, applies defaults, the variables of the lookup and the minimums, and
// validates. A missing file is not an error.
util::Result<Config> Load(const std::string& path, const EnvLookup& lookup);
// As above with the process environment.
util::Result<Config> Load(const std::string& path);

}  // namespace halvern::config
