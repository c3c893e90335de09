// Environment overrides of single configuration keys.
#include <fmt/format.h>

#include "config/config.h"
#include "logging/logger.h"
#include "logging/quote.h"

namespace halvern::config {
namespace {

constexpr char kOverrideMessage[] = "Overriding configuration from environment variable";
constexpr char kAuthToken[] = "HALVERN_BROKER_AUTH_TOKEN";
constexpr char kAuthTokenGenerator[] = "HALVERN_BROKER_AUTH_TOKEN_GENERATOR";

void logOverride(const std::string& name) { logging::Info(kOverrideMessage, {{"var", name}}); }

// The value is never logged: it may be a token.
void applyString(const EnvLookup& lookup, const std::string& name, std::string& field) {
  std::string value = TrimSpace(lookup(name));
  if (value.empty()) return;
  field = std::move(value);
  logOverride(name);
}

// Kept apart from applyString for the tenant subdomain, which must never carry whitespace into
// the bootstrap host name; both trim.
void applyTrimmedString(const EnvLookup& lookup, const std::string& name, std::string& field) {
  applyString(lookup, name, field);
}

void applyInt(const EnvLookup& lookup, const std::string& name, std::int64_t& field) {
  std::string value = TrimSpace(lookup(name));
  if (value.empty()) return;
  auto parsed = ParseDecimalInt(value);
  if (!parsed) throw InvalidIntegerOverride(value, name);
  field = *parsed;
  logOverride(name);
}

void applyEnvString(const EnvLookup& lookup, const std::string& name, std::string& field) {
  std::string value = TrimSpace(lookup(name));
  if (!value.empty()) field = std::move(value);
}

void applyEnvInt(const EnvLookup& lookup, const std::string& name, std::int64_t& field) {
  if (auto parsed = ParseDecimalInt(TrimSpace(lookup(name)))) field = *parsed;
}

void applyEnvBool(const EnvLookup& lookup, const std::string& name, bool& field) {
  if (auto parsed = ParseBool(TrimSpace(lookup(name)))) field = *parsed;
}

// Decided from the environment alone, so that a variable always beats the file.
void applyTokenPrecedence(const EnvLookup& lookup, config::Bootstrap& bootstrap) {
  if (!TrimSpace(lookup(kAuthToken)).empty()) {
    bootstrap.AuthenticationTokenGenerator.clear();
    logging::Info("Environment variable takes precedence; token generator disabled", {{"var", kAuthToken}});
  } else if (!TrimSpace(lookup(kAuthTokenGenerator)).empty()) {
    bootstrap.AuthenticationToken.clear();
    logging::Info("Environment variable takes precedence; literal token disabled",
                  {{"var", kAuthTokenGenerator}});
  }
}

}  // namespace

InvalidIntegerOverride::InvalidIntegerOverride(const std::string& value, const std::string& variable)
    : std::runtime_error(fmt::format("invalid integer value {} for environment variable {}",
                                     logging::Quoted(value), variable)) {}

void Config::ApplyEnvOverrides(const EnvLookup& lookup) {
  applyInt(lookup, "HALVERN_BROKER_CONFIG_VERSION", Version);
  applyString(lookup, "HALVERN_BROKER_EXECUTION_ENVIRONMENT", ExecutionEnvironment);
  applyString(lookup, "HALVERN_BROKER_CA_CERTIFICATE_PATH", CACertificatePath);
  applyString(lookup, "HALVERN_BROKER_CACHE_PATH", CachePath);
  applyInt(lookup, "HALVERN_BROKER_MAX_CONCURRENT_SCANS", MaxConcurrentScans);
  applyInt(lookup, "HALVERN_BROKER_MAX_CONCURRENT_ROTATES", MaxConcurrentRotates);
  applyInt(lookup, "HALVERN_BROKER_MAX_CONCURRENT_VERIFICATIONS", MaxConcurrentVerifications);

  applyInt(lookup, "HALVERN_BROKER_BOOTSTRAP_PORT", Bootstrap.Port);
  applyString(lookup, "HALVERN_BROKER_BOOTSTRAP_EXECUTION_ENVIRONMENT", Bootstrap.ExecutionEnvironment);
  applyString(lookup, "HALVERN_BROKER_BOOTSTRAP_SCRIPTS_PATH", Bootstrap.ScriptsPath);
  applyTrimmedString(lookup, "HALVERN_BROKER_TENANT_SUBDOMAIN", Bootstrap.TenantSubdomain);
  applyString(lookup, kAuthToken, Bootstrap.AuthenticationToken);
  applyString(lookup, kAuthTokenGenerator, Bootstrap.AuthenticationTokenGenerator);
  applyString(lookup, "HALVERN_BROKER_NAME_GENERATOR", Bootstrap.BrokerNameGenerator);
  applyString(lookup, "HALVERN_BROKER_RESOURCES_GENERATOR", Bootstrap.ResourcesGenerator);

  applyTokenPrecedence(lookup, Bootstrap);
  clampMinimums();
}

void Config::clampMinimums() {
  for (std::int64_t* field :
       {&Version, &MaxConcurrentScans, &MaxConcurrentRotates, &MaxConcurrentVerifications}) {
    if (*field < 1) *field = 1;
  }
}

void LoggingConfig::applyEnvOverrides(const EnvLookup& lookup) {
  applyEnvString(lookup, "HALVERN_BROKER_LOG_LEVEL", Level);
  applyEnvString(lookup, "HALVERN_BROKER_LOG_FORMAT", Format);
  applyEnvString(lookup, "HALVERN_BROKER_LOG_FILE", File);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_MAX_SIZE_MB", MaxSizeMB);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_MAX_AGE_DAYS", MaxAgeDays);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_TOTAL_SIZE_CAP_MB", TotalSizeCapMB);
  applyEnvBool(lookup, "HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", LogDecodedEnvironment);
}

}  // namespace halvern::config
