// Environment overrides of single configuration keys.
#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <variant>

#include "config/config.h"
#include "logging/logger.h"
#include "logging/quote.h"

namespace halvern::config {
namespace {

constexpr char kOverrideMessage[] = "Overriding configuration from environment variable";
// Shared by the override table and applyTokenPrecedence, which must look at the same variables.
constexpr char kAuthToken[] = "HALVERN_BROKER_AUTH_TOKEN";
constexpr char kAuthTokenGenerator[] = "HALVERN_BROKER_AUTH_TOKEN_GENERATOR";

void logOverride(const std::string& name) { logging::Info(kOverrideMessage, {{"var", name}}); }

// The value is never logged: it may be a token.
void applyString(const EnvLookup& lookup, const std::string& name, std::string& field) {
  // A blank variable counts as unset, so a variable can replace a value from the file but cannot
  // clear it.
  std::string value = TrimSpace(lookup(name));
  if (value.empty()) return;
  field = std::move(value);
  logOverride(name);
}

// A value that does not parse ends the start-up: running on the file's value instead would hide
// the operator's mistake.
util::Status applyInt(const EnvLookup& lookup, const std::string& name, std::int64_t& field) {
  // "+8" gives 8, while "8x" and "8.5" are errors that leave the field unchanged. Blank text is
  // tested first because the parser would refuse it, and an unset variable is no error.
  std::string value = TrimSpace(lookup(name));
  if (value.empty()) return {};
  auto parsed = ParseDecimalInt(value);
  if (!parsed) {
    return util::Fail(
        fmt::format("invalid integer value {} for environment variable {}", logging::Quoted(value), name),
        util::ErrorKind::Fatal);
  }
  field = *parsed;
  logOverride(name);
  return {};
}

// Does the same as applyString without the log record, for use before logging is set up.
void applyEnvString(const EnvLookup& lookup, const std::string& name, std::string& field) {
  std::string value = TrimSpace(lookup(name));
  if (!value.empty()) field = std::move(value);
}

void applyEnvInt(const EnvLookup& lookup, const std::string& name, std::int64_t& field) {
  // Unset and malformed variables both parse to nothing and keep the field, so no separate test
  // for empty text is needed.
  if (auto parsed = ParseDecimalInt(TrimSpace(lookup(name)))) field = *parsed;
}

void applyEnvBool(const EnvLookup& lookup, const std::string& name, bool& field) {
  // Only the spellings of ParseBool count: "yes" is ignored and the earlier value stays.
  if (auto parsed = ParseBool(TrimSpace(lookup(name)))) field = *parsed;
}

// Decided from the environment alone, so that a variable always beats the file.
void applyTokenPrecedence(const EnvLookup& lookup, config::Bootstrap& bootstrap) {
  // The literal token wins when both variables are set. If the file holds a token and only the
  // generator variable is set, the file's token is cleared so that the generator is used. With
  // neither variable set, both fields stay as the file gave them.
  if (!TrimSpace(lookup(kAuthToken)).empty()) {
    bootstrap.authenticationTokenGenerator.clear();
    logging::Info("Environment variable takes precedence; token generator disabled", {{"var", kAuthToken}});
  } else if (!TrimSpace(lookup(kAuthTokenGenerator)).empty()) {
    bootstrap.authenticationToken.clear();
    logging::Info("Environment variable takes precedence; literal token disabled",
                  {{"var", kAuthTokenGenerator}});
  }
}

}  // namespace

// Runs the table, then the token precedence, then the minimums. An integer that does not parse
// returns early: the overrides before it stay applied and the last two steps are skipped, so the
// record must not be used after an error.
util::Status Config::ApplyEnvOverrides(const EnvLookup& lookup) {
  using Field = std::variant<std::string*, std::int64_t*>;
  // Applied in this order, so that the override records keep it and an integer that does not
  // parse stops the ones after it. Every value is trimmed: the tenant subdomain must never carry
  // whitespace into the bootstrap host name.
  const std::pair<const char*, Field> overrides[] = {
      {"HALVERN_BROKER_CONFIG_VERSION", &version},
      {"HALVERN_BROKER_EXECUTION_ENVIRONMENT", &executionEnvironment},
      {"HALVERN_BROKER_CA_CERTIFICATE_PATH", &caCertificatePath},
      {"HALVERN_BROKER_CACHE_PATH", &cachePath},
      {"HALVERN_BROKER_MAX_CONCURRENT_SCANS", &maxConcurrentScans},
      {"HALVERN_BROKER_MAX_CONCURRENT_ROTATES", &maxConcurrentRotates},
      {"HALVERN_BROKER_MAX_CONCURRENT_VERIFICATIONS", &maxConcurrentVerifications},
      {"HALVERN_BROKER_BOOTSTRAP_PORT", &bootstrap.port},
      {"HALVERN_BROKER_BOOTSTRAP_EXECUTION_ENVIRONMENT", &bootstrap.executionEnvironment},
      {"HALVERN_BROKER_BOOTSTRAP_SCRIPTS_PATH", &bootstrap.scriptsPath},
      {"HALVERN_BROKER_TENANT_SUBDOMAIN", &bootstrap.tenantSubdomain},
      {kAuthToken, &bootstrap.authenticationToken},
      {kAuthTokenGenerator, &bootstrap.authenticationTokenGenerator},
      {"HALVERN_BROKER_NAME_GENERATOR", &bootstrap.brokerNameGenerator},
      {"HALVERN_BROKER_RESOURCES_GENERATOR", &bootstrap.resourcesGenerator},
  };
  for (const auto& [name, field] : overrides) {
    // The pointer type held by the entry selects the parser; the pointers lead into this object,
    // so the helpers write its fields directly.
    if (std::string* const* text = std::get_if<std::string*>(&field)) {
      applyString(lookup, name, **text);
    } else if (auto applied = applyInt(lookup, name, *std::get<std::int64_t*>(field)); !applied) {
      return applied;
    }
  }
  // Must follow the table, which may just have stored a generator from the environment that a
  // literal token now has to clear.
  applyTokenPrecedence(lookup, bootstrap);
  // Needed again after the overrides: HALVERN_BROKER_MAX_CONCURRENT_SCANS=0 becomes 1 here.
  clampMinimums();
  return {};
}

// Zero, the value of an unset field, and negative values become 1; there is no upper limit. The
// bootstrap port is left out because its 0 means the default port.
void Config::clampMinimums() {
  for (std::int64_t* field :
       {&version, &maxConcurrentScans, &maxConcurrentRotates, &maxConcurrentVerifications}) {
    if (*field < 1) *field = 1;
  }
}

// Runs after the file's values are in place, so a usable variable beats the file and the rest keep
// what they had.
void LoggingConfig::applyEnvOverrides(const EnvLookup& lookup) {
  applyEnvString(lookup, "HALVERN_BROKER_LOG_LEVEL", level);
  applyEnvString(lookup, "HALVERN_BROKER_LOG_FORMAT", format);
  applyEnvString(lookup, "HALVERN_BROKER_LOG_FILE", file);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_MAX_SIZE_MB", maxSizeMB);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_MAX_AGE_DAYS", maxAgeDays);
  applyEnvInt(lookup, "HALVERN_BROKER_LOG_TOTAL_SIZE_CAP_MB", totalSizeCapMB);
  applyEnvBool(lookup, "HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", logDecodedEnvironment);
}

}  // namespace halvern::config
