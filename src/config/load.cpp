// The two loaders over the configuration file.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "config/config.h"
#include "config/yaml_fields.h"
#include "logging/logger.h"

namespace halvern::config {
namespace {

constexpr char kProxyHostRequired[] =
    "HTTP proxy host is required when proxy is configured. Define http_proxy.host in the config file";

std::string systemMessage(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct FileContent {
  bool missing = false;
  std::string data;
};

util::Result<FileContent> readFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    int err = errno;
    if (err == ENOENT) return FileContent{.missing = true, .data = {}};
    return util::Fail(fmt::format("open {}: {}", path, systemMessage(err)));
  }
  FileContent content;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.data.append(buffer, n);
  int err = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (err != 0) return util::Fail(fmt::format("read {}: {}", path, systemMessage(err)));
  return content;
}

util::Status readBootstrap(const YAML::Node& map, config::Bootstrap& b) {
  const std::string at = "config.bootstrap";
  util::Status st;
  if (st = yaml::ReadInt(map, "port", at, b.Port); !st) return st;
  if (st = yaml::ReadString(map, "execution_environment", at, b.ExecutionEnvironment); !st) return st;
  if (st = yaml::ReadString(map, "scripts_path", at, b.ScriptsPath); !st) return st;
  if (st = yaml::ReadString(map, "tenant_subdomain", at, b.TenantSubdomain); !st) return st;
  if (st = yaml::ReadString(map, "authentication_token", at, b.AuthenticationToken); !st) return st;
  if (st = yaml::ReadString(map, "authentication_token_generator", at, b.AuthenticationTokenGenerator); !st) {
    return st;
  }
  if (st = yaml::ReadString(map, "broker_name_generator", at, b.BrokerNameGenerator); !st) return st;
  return yaml::ReadString(map, "resources_generator", at, b.ResourcesGenerator);
}

util::Status readProxy(const YAML::Node& map, config::HTTPProxy& p) {
  const std::string at = "config.http_proxy";
  util::Status st;
  if (st = yaml::ReadString(map, "host", at, p.Host); !st) return st;
  if (st = yaml::ReadInt(map, "port", at, p.Port); !st) return st;
  if (st = yaml::ReadString(map, "username", at, p.Username); !st) return st;
  return yaml::ReadString(map, "password", at, p.Password);
}

util::Status readConfig(const YAML::Node& map, Config& c) {
  const std::string at = "config";
  util::Status st;
  if (st = yaml::ReadInt(map, "version", at, c.Version); !st) return st;
  if (st = yaml::ReadString(map, "execution_environment", at, c.ExecutionEnvironment); !st) return st;
  if (st = yaml::ReadString(map, "cache_path", at, c.CachePath); !st) return st;
  auto bootstrap = yaml::Section(map, "bootstrap", at);
  if (!bootstrap) return util::Fail(bootstrap.error());
  if (*bootstrap) {
    if (st = readBootstrap(**bootstrap, c.Bootstrap); !st) return st;
  }
  auto proxy = yaml::Section(map, "http_proxy", at);
  if (!proxy) return util::Fail(proxy.error());
  if (*proxy) {
    c.HTTPProxy.emplace();
    if (st = readProxy(**proxy, *c.HTTPProxy); !st) return st;
  }
  if (st = yaml::ReadString(map, "ca_certificate_path", at, c.CACertificatePath); !st) return st;
  if (st = yaml::ReadInt(map, "max_concurrent_scans", at, c.MaxConcurrentScans); !st) return st;
  if (st = yaml::ReadInt(map, "max_concurrent_rotates", at, c.MaxConcurrentRotates); !st) return st;
  return yaml::ReadInt(map, "max_concurrent_verifications", at, c.MaxConcurrentVerifications);
}

util::Status readLogging(const YAML::Node& map, LoggingConfig& l) {
  const std::string at = "config.logging";
  util::Status st;
  if (st = yaml::ReadString(map, "level", at, l.Level); !st) return st;
  if (st = yaml::ReadString(map, "format", at, l.Format); !st) return st;
  if (st = yaml::ReadString(map, "file", at, l.File); !st) return st;
  if (st = yaml::ReadInt(map, "max_size_mb", at, l.MaxSizeMB); !st) return st;
  if (st = yaml::ReadInt(map, "max_age_days", at, l.MaxAgeDays); !st) return st;
  if (st = yaml::ReadInt(map, "total_size_cap_mb", at, l.TotalSizeCapMB); !st) return st;
  return yaml::ReadBool(map, "log_decoded_environment", at, l.LogDecodedEnvironment);
}

// The "config" mapping of the document, or none when the content, the document or the key is
// empty or null.
util::Result<std::optional<YAML::Node>> configSection(const std::string& content) {
  if (content.empty()) return std::nullopt;
  auto root = yaml::Document(content);
  if (!root) return util::Fail(root.error());
  if (!*root) return std::nullopt;
  return yaml::Section(**root, "config", "");
}

util::Result<LoggingConfig> parseLogging(const std::string& content) {
  LoggingConfig logging;
  auto section = configSection(content);
  if (!section) return util::Fail(section.error());
  if (!*section) return logging;
  auto inner = yaml::Section(**section, "logging", "config");
  if (!inner) return util::Fail(inner.error());
  if (*inner) {
    if (auto st = readLogging(**inner, logging); !st) return util::Fail(st.error());
  }
  return logging;
}

}  // namespace

LoggingConfig LoadLoggingConfig(const std::string& path, const EnvLookup& lookup) {
  LoggingConfig logging;
  if (auto content = readFile(path); content && !content->missing) {
    if (auto parsed = parseLogging(content->data)) logging = std::move(*parsed);
  }
  logging.applyEnvOverrides(lookup);
  return logging;
}

util::Result<Config> Load(const std::string& path, const EnvLookup& lookup) {
  auto content = readFile(path);
  if (!content) return util::Wrap(fmt::format("read config {}", path), content.error());
  if (content->missing) {
    logging::Info("No config file found. Using environment variables only.", {{"path", path}});
  }

  Config config;
  auto section = configSection(content->data);
  if (section && *section) {
    if (auto st = readConfig(**section, config); !st) section = util::Fail(st.error());
  }
  if (!section) return util::Wrap(fmt::format("parse config {}", path), section.error());

  config.clampMinimums();
  config.ApplyEnvOverrides(lookup);
  if (auto st = config.validateHTTPProxy(); !st) return util::Fail(st.error());
  return config;
}

util::Result<Config> Load(const std::string& path) { return Load(path, ProcessEnv()); }

util::Status Config::validateHTTPProxy() const {
  if (HTTPProxy && TrimSpace(HTTPProxy->Host).empty()) return util::Fail(kProxyHostRequired);
  return {};
}

}  // namespace halvern::config
