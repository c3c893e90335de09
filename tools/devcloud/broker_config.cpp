/*
 * Builds the broker's YAML configuration for the local cloud as one string. Paths, the tenant and
 * the token pass through JSON quoting before they enter a single fmt template, while the port, the
 * resource type names and the entry names go in bare. Besides the sample scripts it registers the
 * two benchmark scripts, under the same constants that the benchmarks use to build their requests.
 * Nothing is written to disk here; the caller gets the text.
 */
#include "broker_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace halvern::devcloud {
namespace {

// Every sample runs under the POSIX shell; the quotes keep a path with blanks one argument.
constexpr const char* kExecutionEnvironment = "/bin/sh \"<HALVERN_SCRIPT_PLACEHOLDER>\"";

// A JSON string is a YAML double-quoted scalar: any path or token survives.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Yields a quoted full path, so /tmp/a b/scripts/scan.sh stays one YAML value. The JSON library
// throws if the path is not valid UTF-8.
std::string script(const Layout& layout, const char* name) {
  return quoted((layout.Scripts() / name).string());
}

}  // namespace

std::string BrokerConfigYaml(const Layout& layout, const BrokerSettings& settings) {
  // Indentation inside the raw string is YAML structure, so it must not follow the C++ layout.
  // Each name in braces needs a matching fmt::arg below, and a literal brace would have to be
  // doubled. The benchmark entries use one script for both checkout and checkin.
  return fmt::format(
      R"(# Written by halvern-devcloud up for the local cloud in {dir}.
# Written anew at every start (new ports, token and CA); the scripts in scripts/ are kept.
config:
  version: 2
  cache_path: {cache}
  ca_certificate_path: {ca}
  execution_environment: {exec}
  bootstrap:
    tenant_subdomain: {tenant}
    port: {port}
    authentication_token: {token}
  logging:
    file: {log}
resource_types:
  {type}:
    permissions:
      {permission}:
        max_supported_version: local
        checkout_script: {checkout}
        checkin_script: {checkin}
    scans:
      {scan}:
        source: local
        script: {scanScript}
    rotates:
      {rotate}:
        source: local
        script: {rotateScript}
    verifications:
      {verification}:
        source: local
        script: {verifyScript}
  # For halvern-devcloud bench.
  {benchType}:
    permissions:
      {benchTrivial}:
        max_supported_version: local
        checkout_script: {benchTrivialScript}
        checkin_script: {benchTrivialScript}
      {benchSleep}:
        max_supported_version: local
        checkout_script: {benchSleepScript}
        checkin_script: {benchSleepScript}
)",
      fmt::arg("dir", layout.Dir().string()), fmt::arg("cache", quoted(layout.Cache().string())),
      fmt::arg("ca", quoted(settings.caFile)), fmt::arg("exec", quoted(kExecutionEnvironment)),
      fmt::arg("tenant", quoted(settings.tenant)), fmt::arg("port", settings.bootstrapPort),
      fmt::arg("token", quoted(settings.token)), fmt::arg("log", quoted(layout.LogFile().string())),
      fmt::arg("type", kSampleResourceType), fmt::arg("permission", kSamplePermission),
      fmt::arg("checkout", script(layout, "checkout.sh")), fmt::arg("checkin", script(layout, "checkin.sh")),
      fmt::arg("scan", kSampleScan), fmt::arg("scanScript", script(layout, "scan.sh")),
      fmt::arg("rotate", kSampleRotate), fmt::arg("rotateScript", script(layout, "rotate.sh")),
      fmt::arg("verification", kSampleVerification), fmt::arg("verifyScript", script(layout, "verify.sh")),
      fmt::arg("benchType", kBenchResourceType), fmt::arg("benchTrivial", kBenchTrivial),
      fmt::arg("benchTrivialScript", script(layout, kBenchTrivialScript)),
      fmt::arg("benchSleep", kBenchSleep), fmt::arg("benchSleepScript", script(layout, kBenchSleepScript)));
}

}  // namespace halvern::devcloud
