// The two loaders over the configuration file.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "config/config.h"
#include "config/yaml_fields.h"
#include "logging/logger.h"
#include "util/utf8_path.h"

namespace halvern::config {
namespace {

constexpr char kProxyHostRequired[] =
    "HTTP proxy host is required when proxy is configured. Define http_proxy.host in the config file";

// The first letter is lowered because the text follows "open <path>: " or "read <path>: ";
// "Permission denied" becomes "permission denied".
std::string systemMessage(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A missing file is kept apart from an empty one only so that Load can log it; both carry empty
// data and parse as no configuration.
struct FileContent {
  bool missing = false;
  std::string data;
};

util::Result<FileContent> readFile(const std::string& path) {
  std::FILE* file = util::OpenFile(path, "rb");
  if (file == nullptr) {
    // Copied at once, since later library calls may overwrite errno. Only ENOENT counts as a
    // missing file; a denied permission, for example, is an error.
    int err = errno;
    if (err == ENOENT) return FileContent{.missing = true, .data = {}};
    return util::Fail(fmt::format("open {}: {}", path, systemMessage(err)));
  }
  FileContent content;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.data.append(buffer, n);
  // fread returns 0 both at the end of the file and on failure, so ferror decides which it was.
  // errno is taken before fclose, which may change it.
  int err = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (err != 0) return util::Fail(fmt::format("read {}: {}", path, systemMessage(err)));
  return content;
}

// Each reader adds the keys of its map that it does not know to unknown.
util::Status readBootstrap(const YAML::Node& map, config::Bootstrap& b, std::vector<std::string>& unknown) {
  // The reader keeps its first failure: later calls in the chain then leave their fields alone but
  // still record their keys. The unknown keys are therefore complete even when the status is an
  // error.
  yaml::FieldReader reader(map, "config.bootstrap");
  reader.Int("port", b.port)
      .String("execution_environment", b.executionEnvironment)
      .String("scripts_path", b.scriptsPath)
      .String("tenant_subdomain", b.tenantSubdomain)
      .String("authentication_token", b.authenticationToken)
      .String("authentication_token_generator", b.authenticationTokenGenerator)
      .String("broker_name_generator", b.brokerNameGenerator)
      .String("resources_generator", b.resourcesGenerator);
  std::ranges::move(reader.UnknownKeys(), std::back_inserter(unknown));
  return reader.Status();
}

util::Status readProxy(const YAML::Node& map, config::HTTPProxy& p, std::vector<std::string>& unknown) {
  yaml::FieldReader reader(map, "config.http_proxy");
  reader.String("host", p.host)
      .Int("port", p.port)
      .String("username", p.username)
      .String("password", p.password);
  std::ranges::move(reader.UnknownKeys(), std::back_inserter(unknown));
  return reader.Status();
}

util::Status readLogging(const YAML::Node& map, LoggingConfig& l, std::vector<std::string>& unknown);

// Reads the nested mappings first, then the plain fields. A failure returns at once with the
// fields read so far already set, so the caller must discard the record, as Load does.
util::Status readConfig(const YAML::Node& map, Config& c, std::vector<std::string>& unknown) {
  auto bootstrap = yaml::Section(map, "bootstrap", "config");
  if (!bootstrap) return util::Fail(bootstrap.error());
  // This tests whether the optional holds a node: an absent or null section gives none and leaves
  // the defaults in place.
  if (const auto& node = *bootstrap) {
    if (auto st = readBootstrap(*node, c.bootstrap, unknown); !st) return st;
  }
  auto proxy = yaml::Section(map, "http_proxy", "config");
  if (!proxy) return util::Fail(proxy.error());
  if (const auto& node = *proxy) {
    // Created before its fields are read, so that an empty mapping "{}" still counts as a
    // configured proxy and validateHTTPProxy refuses it for lack of a host. A null "http_proxy"
    // leaves it absent.
    c.httpProxy.emplace();
    if (auto st = readProxy(*node, *c.httpProxy, unknown); !st) return st;
  }
  // Read by the logging loader before this one; here only its keys are checked.
  if (auto logging = yaml::Section(map, "logging", "config"); logging) {
    if (const auto& node = *logging) {
      // The values and the status are dropped on purpose: a wrong logging value must not stop the
      // configuration from loading. The call serves only to collect the unknown keys.
      LoggingConfig ignored;
      (void)readLogging(*node, ignored, unknown);
    }
  }
  yaml::FieldReader reader(map, "config");
  reader.Int("version", c.version)
      .String("execution_environment", c.executionEnvironment)
      .String("cache_path", c.cachePath)
      .String("ca_certificate_path", c.caCertificatePath)
      .Int("max_concurrent_scans", c.maxConcurrentScans)
      .Int("max_concurrent_rotates", c.maxConcurrentRotates)
      .Int("max_concurrent_verifications", c.maxConcurrentVerifications);
  // These three were fetched through Section, which the reader does not see; without naming them
  // here they would be reported as unknown.
  std::ranges::move(reader.UnknownKeys({"bootstrap", "http_proxy", "logging"}), std::back_inserter(unknown));
  return reader.Status();
}

util::Status readLogging(const YAML::Node& map, LoggingConfig& l, std::vector<std::string>& unknown) {
  yaml::FieldReader reader(map, "config.logging");
  reader.String("level", l.level)
      .String("format", l.format)
      .String("file", l.file)
      .Int("max_size_mb", l.maxSizeMB)
      .Int("max_age_days", l.maxAgeDays)
      .Int("total_size_cap_mb", l.totalSizeCapMB)
      .Bool("log_decoded_environment", l.logDecodedEnvironment);
  std::ranges::move(reader.UnknownKeys(), std::back_inserter(unknown));
  return reader.Status();
}

// The "config" mapping of the document, or none when the content, the document or the key is
// empty or null.
util::Result<std::optional<YAML::Node>> configSection(const std::string& content) {
  // Empty content, which is also what a missing file yields, needs no parsing.
  if (content.empty()) return std::nullopt;
  auto root = yaml::Document(content);
  if (!root) return util::Fail(root.error());
  const auto& node = *root;
  if (!node) return std::nullopt;
  return yaml::Section(*node, "config", "");
}

// Reads the "config" mapping into config; content without one leaves config as it is. The keys
// that nothing reads go to config.UnknownKeys; the catalogue reads "resource_types".
util::Status parseConfig(const std::string& content, Config& config) {
  auto section = configSection(content);
  if (!section) return util::Fail(section.error());
  // Assigns the list, so it must come before readConfig, which appends to it. Top-level names
  // stand alone, as "confg", while nested ones carry their path, as "config.bootstrap.prt".
  if (auto root = yaml::Document(content); root) {
    if (const auto& document = *root)
      config.unknownKeys = yaml::UnknownKeys(*document, "", {"config", "resource_types"});
  }
  const auto& node = *section;
  return node ? readConfig(*node, config, config.unknownKeys) : util::Status{};
}

// Returns the whole record or an error, never a partly read record: if "level" reads well but
// "max_size_mb" is not an integer, the level is dropped too.
util::Result<LoggingConfig> parseLogging(const std::string& content) {
  LoggingConfig logging;
  auto section = configSection(content);
  if (!section) return util::Fail(section.error());
  const auto& node = *section;
  if (!node) return logging;
  auto inner = yaml::Section(*node, "logging", "config");
  if (!inner) return util::Fail(inner.error());
  if (const auto& loggingNode = *inner) {
    std::vector<std::string> unknown;  // named by the configuration loader, which logs
    if (auto st = readLogging(*loggingNode, logging, unknown); !st) return util::Fail(st.error());
  }
  return logging;
}

}  // namespace

LoggingConfig LoadLoggingConfig(const std::string& path, const EnvLookup& lookup) {
  LoggingConfig logging;
  // Errors are swallowed here because no logger is set up yet. The record is replaced only after a
  // full parse, and the variables apply in either case.
  if (auto content = readFile(path); content && !content->missing) {
    if (auto parsed = parseLogging(content->data)) logging = std::move(*parsed);
  }
  logging.applyEnvOverrides(lookup);
  return logging;
}

// The order gives the precedence: file values over the defaults, then variables over both.
// Validation comes last and sees the final values. A missing file passes through the same steps
// with empty content.
util::Result<Config> Load(const std::string& path, const EnvLookup& lookup) {
  auto content = readFile(path);
  if (!content) return util::Wrap(fmt::format("read config {}", path), content.error());
  if (content->missing) {
    logging::Info("No config file found. Using environment variables only.", {{"path", path}});
  }

  Config config;
  if (auto parsed = parseConfig(content->data, config); !parsed)
    return util::Wrap(fmt::format("parse config {}", path), parsed.error());

  // A misspelt key is otherwise silently ignored and its default used.
  for (const auto& key : config.unknownKeys) {
    logging::Warn("Unknown configuration key ignored", {{"key", key}, {"path", path}});
  }
  // Raises what the file set; ApplyEnvOverrides clamps again for what the variables set.
  config.clampMinimums();
  if (auto applied = config.ApplyEnvOverrides(lookup); !applied) return util::Fail(applied.error());
  if (auto st = config.validateHTTPProxy(); !st) return util::Fail(st.error());
  return config;
}

util::Result<Config> Load(const std::string& path) { return Load(path, ProcessEnv()); }

util::Status Config::validateHTTPProxy() const {
  // No proxy at all is valid. The host is trimmed for the test, so one made of blanks counts as
  // missing.
  if (httpProxy && TrimSpace(httpProxy->host).empty()) return util::Fail(kProxyHostRequired);
  return {};
}

}  // namespace halvern::config
