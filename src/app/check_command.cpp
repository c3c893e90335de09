/*
 * Runs the operator's self-check: it loads the configuration, examines its parts locally, then has
 * CheckRoad try the network paths, and turns the outcome into an exit status. CheckCommand drives
 * the sequence; the helpers before it make a step or supply an input for a road. Steps are both
 * printed and kept, since the final verdict is taken from the kept list. A configuration that does
 * not load ends the check at once, while later failures let the remaining steps run. The tenant
 * and the CA file come before the roads, which are built from them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/check_report.h"
#include "app/console.h"
#include "app/operator_commands.h"
#include "app/run_broker.h"
#include "app/wire.h"
#include "config/version.h"
#include "executor/auth_token.h"
#include "executor/provider_script_runner.h"
#include "httpclient/proxy_env.h"
#include "mqtt/env_proxy.h"
#include "mqtt/server_url.h"
#include "util/host_port.h"

namespace halvern::app {
namespace {

using Outcome = CheckStep::Outcome;

// Used for the bootstrap road when the configured port is 0.
constexpr std::uint16_t kHttpsPort = 443;
constexpr char kConfigurationGuide[] = "docs/configuration.md lists every key";

CheckStep ok(std::string name, std::string detail) {
  return {.outcome = Outcome::OK, .name = std::move(name), .detail = std::move(detail), .fix = {}};
}
CheckStep fail(std::string name, std::string detail, std::string fix) {
  return {
      .outcome = Outcome::Fail, .name = std::move(name), .detail = std::move(detail), .fix = std::move(fix)};
}
CheckStep skip(std::string name, std::string why) {
  return {.outcome = Outcome::Skip, .name = std::move(name), .detail = std::move(why), .fix = {}};
}

// The separator goes in front of an item once out holds text: "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The token source, tried as a start would try it; the token itself is never shown.
CheckStep checkToken(const config::Config& cfg) {
  const util::Context stop = util::Context::Background().WithCancel();
  // Each of these objects is built from the one before it, so the order of the declarations is
  // fixed.
  const executor::CommandExecutor cmdExec(stop);
  const executor::BootstrapExecutor bootstrapExec(cfg, cmdExec);
  const executor::ProviderScriptRunner runner(bootstrapExec);
  const executor::AuthTokenProvider provider(cfg, runner);
  const std::string source = cfg.bootstrap.authenticationTokenGenerator.empty()
                                 ? "the literal token"
                                 : "the generator " + cfg.bootstrap.authenticationTokenGenerator;
  try {
    const std::string token = provider.GetAuthToken();
    return ok("authentication token", fmt::format("{} gives a token of {} characters", source, token.size()));
  } catch (const std::exception& e) {
    // A token that cannot be had arrives as an exception; turning it into a failed step lets the
    // remaining checks run.
    return fail("authentication token", e.what(),
                "set bootstrap.authentication_token (or HALVERN_BROKER_AUTH_TOKEN), or make the generator "
                "script print the token and exit 0");
  }
}

// The MQTT endpoint that a previous run recorded in its status file, if any.
std::optional<util::HostPort> recordedMQTTEndpoint(const config::LoggingConfig& logging) {
  // The status file lies in the log file's folder, so the logging section is enough to find it.
  std::ifstream in(StatusFilePath(logging), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // The false turns exceptions off: text that is not JSON, such as an empty file, gives a
  // discarded value, which is_object() rejects below.
  const auto doc = nlohmann::json::parse(content.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("mqttEndpoint") || !doc["mqttEndpoint"].is_string())
    return std::nullopt;
  const std::string endpoint = doc["mqttEndpoint"].get<std::string>();
  if (endpoint.empty()) return std::nullopt;
  auto url = mqtt::ServerURL(endpoint, false);
  if (!url) return std::nullopt;
  return util::HostPort{url->host, url->port};
}

// The configured proxy, else the environment's for an HTTPS request to target.
std::optional<httpclient::ProxyURL> bootstrapProxy(const config::Config& cfg, const util::HostPort& target) {
  // A configured proxy counts only when it has a host; without one the environment decides.
  if (cfg.httpProxy && !cfg.httpProxy->host.empty()) return httpclient::BuildProxyURL(*cfg.httpProxy);
  auto fromEnv = httpclient::ProxyFromEnvironment("https", target.host, target.port);
  if (!fromEnv) return std::nullopt;
  auto parsed = httpclient::ParseProxyURL(*fromEnv);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Same precedence as bootstrapProxy, but the environment is read by the MQTT side's own function,
// which hands back a parsed proxy.
std::optional<httpclient::ProxyURL> mqttProxy(const config::Config& cfg, const util::HostPort& target) {
  if (cfg.httpProxy && !cfg.httpProxy->host.empty()) return httpclient::BuildProxyURL(*cfg.httpProxy);
  auto fromEnv = mqtt::EnvironmentProxyURL(target);
  if (!fromEnv) return std::nullopt;
  return *fromEnv;
}

// The word is padded to five columns and followed by a space, so names line up after six
// characters; the six blanks before "try:" put the remedy under the name.
void print(const CheckStep& step) {
  const char* word = step.outcome == Outcome::OK ? "OK" : step.outcome == Outcome::Fail ? "FAIL" : "SKIP";
  std::string line = fmt::format("{:<5} {}: {}\n", word, step.name, step.detail);
  if (step.outcome == Outcome::Fail && !step.fix.empty()) line += fmt::format("      try: {}\n", step.fix);
  PrintOut(line);
}

}  // namespace

int CheckCommand() {
  std::vector<CheckStep> steps;
  auto add = [&steps](CheckStep step) {
    // Printed before the move, which may empty the step's strings, and at once, so that earlier
    // findings show while a network step is still waiting.
    print(step);
    steps.push_back(std::move(step));
  };
  auto addAll = [&add](std::vector<CheckStep> more) {
    for (auto& step : more) add(std::move(step));
  };

  const LoadedConfig loaded = LoadConfigQuietly();
  if (!loaded.config) {
    add(fail("configuration", loaded.config.error().Text(),
             fmt::format("correct the file or the variable named above; {}", kConfigurationGuide)));
    return 1;
  }
  const config::Config& cfg = *loaded.config;
  // The configuration can load without its file, so the file is opened here only to tell the
  // operator which of the two happened.
  std::ifstream probe(loaded.path);
  add(ok("configuration", probe ? loaded.path : loaded.path + " not found: environment variables only"));
  // Unknown keys do not keep the configuration from loading, but they do fail the check.
  if (cfg.unknownKeys.empty()) {
    add(ok("configuration keys", "all known"));
  } else {
    add(fail("configuration keys", "unknown: " + joined(cfg.unknownKeys),
             fmt::format("correct the spelling or remove the key; {}", kConfigurationGuide)));
  }
  if (auto catalogue = LoadResourceActionRetriever(cfg); catalogue) {
    add(ok("resource catalogue", "resource_types readable"));
  } else {
    add(fail("resource catalogue", catalogue.error().Text(),
             "correct the entry named above; the operator's guide describes resource_types"));
  }
  const auto tenant = config::CheckTenant(cfg.bootstrap.tenantSubdomain);
  if (tenant) {
    add(ok("tenant", cfg.bootstrap.tenantSubdomain));
  } else {
    add(fail("tenant", tenant.error().Text(),
             "use the tenant name the service gave you, as it appears in its address"));
  }
  add(checkToken(cfg));

  // Stays empty without a CA path and also after a file that could not be read. The roads are
  // tried either way, so a bad file may be followed by a TLS failure with the same cause.
  std::optional<httpclient::TLSConfig> trust;
  if (!cfg.caCertificatePath.empty()) {
    auto read = httpclient::ReadCAFile(cfg.caCertificatePath);
    if (read) {
      const std::size_t n = read->ExtraRoots().size();
      add(ok("CA certificate file",
             fmt::format("{}: {} certificate{}", cfg.caCertificatePath, n, n == 1 ? "" : "s")));
      trust = std::move(*read);
    } else {
      add(fail("CA certificate file", read.error().Text(),
               "point ca_certificate_path at a PEM file holding the CA certificates, or remove it"));
    }
  }

  if (tenant) {
    // Tenant "acme" with port 0 gives the host "acme." followed by the service domain, on port
    // 443.
    const util::HostPort target{
        cfg.bootstrap.tenantSubdomain + "." + config::ServiceDomain(),
        cfg.bootstrap.port == 0 ? kHttpsPort : static_cast<std::uint16_t>(cfg.bootstrap.port)};
    addAll(CheckRoad(RoadCheck{.label = "bootstrap",
                               .target = target,
                               .proxy = bootstrapProxy(cfg, target),
                               .trust = trust,
                               .alpn = false}));
  } else {
    add(skip("bootstrap host", "no usable tenant"));
  }

  // Does not depend on the tenant step: the endpoint comes from an earlier run's file, so this
  // road is tried even when the bootstrap road was skipped.
  if (auto endpoint = recordedMQTTEndpoint(loaded.logging)) {
    addAll(CheckRoad(RoadCheck{.label = "MQTT",
                               .target = *endpoint,
                               .proxy = mqttProxy(cfg, *endpoint),
                               .trust = trust,
                               .alpn = true}));
  } else {
    add(skip("MQTT endpoint", "not known yet: a run records it once it has connected"));
  }

  // Skipped steps do not count against the result, so a machine where the broker has never
  // connected can still pass.
  const bool passed =
      std::ranges::none_of(steps, [](const CheckStep& s) { return s.outcome == Outcome::Fail; });
  PrintOut(passed ? "All checks passed.\n" : "Some checks failed; see the lines marked FAIL.\n");
  return passed ? 0 : 1;
}

}  // namespace halvern::app
