#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "config_fixture.h"

namespace halvern::config::test {
namespace {

TEST_F(ConfigTest, MissingFileGivesDefaultsAndSaysSo) {
  auto cfg = Load((dir_ / "absent.yml").string(), EnvOf({}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->version, 1);
  EXPECT_EQ(cfg->maxConcurrentScans, 1);
  EXPECT_EQ(cfg->maxConcurrentRotates, 1);
  EXPECT_EQ(cfg->maxConcurrentVerifications, 1);
  EXPECT_EQ(cfg->executionEnvironment, "");
  EXPECT_EQ(cfg->caCertificatePath, "");
  EXPECT_EQ(cfg->bootstrap.port, 0);
  EXPECT_EQ(cfg->bootstrap.tenantSubdomain, "");
  EXPECT_FALSE(cfg->httpProxy.has_value());
  EXPECT_EQ(cfg->runInstanceID, "");
  EXPECT_EQ(cfg->GetCachePath(), "cache");
  EXPECT_EQ(cfg->GetScriptsPath(), "bootstrap");
  EXPECT_EQ(cfg->GetBootstrapPort(), "");

  auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "No config file found. Using environment variables only.");
  EXPECT_EQ(halvern::testing::LogCapture::Attr(records[0], "path"), (dir_ / "absent.yml").string());
}

TEST_F(ConfigTest, ReadsEveryKeyAndNamesUnknownOnes) {
  Config cfg = mustLoad(R"(
unknown_top: 1
resource_types:
  - name: windows
config:
  version: 2
  execution_environment: "powershell -File {script}"
  cache_path: /var/cache/halvern
  ca_certificate_path: certs/extra.pem
  max_concurrent_scans: 3
  max_concurrent_rotates: 4
  max_concurrent_verifications: 5
  run_instance_id: from-file
  surprise: [1, 2]
  logging:
    level: debug
    levle: info
  bootstrap:
    port: 8443
    execution_environment: "bash {script}"
    scripts_path: gen
    tenant_subdomain: acme
    authentication_token: tok
    authentication_token_generator: tokgen.sh
    broker_name_generator: name.sh
    resources_generator: res.sh
    extra: {deep: true}
  http_proxy:
    host: proxy.local
    port: 3128
    username: u
    password: p
    scheme: ignored
)");
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.executionEnvironment, "powershell -File {script}");
  EXPECT_EQ(cfg.cachePath, "/var/cache/halvern");
  EXPECT_EQ(cfg.GetCachePath(), "/var/cache/halvern");
  EXPECT_EQ(cfg.caCertificatePath, "certs/extra.pem");
  EXPECT_EQ(cfg.maxConcurrentScans, 3);
  EXPECT_EQ(cfg.maxConcurrentRotates, 4);
  EXPECT_EQ(cfg.maxConcurrentVerifications, 5);
  EXPECT_EQ(cfg.runInstanceID, "") << "never read from the file";
  EXPECT_EQ(cfg.bootstrap.port, 8443);
  EXPECT_EQ(cfg.GetBootstrapPort(), ":8443");
  EXPECT_EQ(cfg.bootstrap.executionEnvironment, "bash {script}");
  EXPECT_EQ(cfg.bootstrap.scriptsPath, "gen");
  EXPECT_EQ(cfg.GetScriptsPath(), "gen");
  EXPECT_EQ(cfg.bootstrap.tenantSubdomain, "acme");
  EXPECT_EQ(cfg.bootstrap.authenticationToken, "tok");
  EXPECT_EQ(cfg.bootstrap.authenticationTokenGenerator, "tokgen.sh");
  EXPECT_EQ(cfg.bootstrap.brokerNameGenerator, "name.sh");
  EXPECT_EQ(cfg.bootstrap.resourcesGenerator, "res.sh");
  ASSERT_TRUE(cfg.httpProxy.has_value());
  EXPECT_EQ(cfg.httpProxy->host, "proxy.local");
  EXPECT_EQ(cfg.httpProxy->port, 3128);
  EXPECT_EQ(cfg.httpProxy->username, "u");
  EXPECT_EQ(cfg.httpProxy->password, "p");

  // A misspelt key would otherwise leave its default in force without a word.
  const std::vector<std::string> unknown = {
      "unknown_top",          "config.bootstrap.extra", "config.http_proxy.scheme",
      "config.logging.levle", "config.run_instance_id", "config.surprise"};
  EXPECT_EQ(cfg.unknownKeys, unknown);
  std::vector<std::string> warned;
  for (const auto& r : log_->Records()) {
    EXPECT_EQ(r.message, "Unknown configuration key ignored");
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(halvern::testing::LogCapture::Attr(r, "path"), path());
    warned.push_back(halvern::testing::LogCapture::Attr(r, "key"));
  }
  EXPECT_EQ(warned, unknown) << "one warning a key, nothing else logged";
}

// Files saved by Windows editors start with a byte order mark and end lines with CR LF.
TEST_F(ConfigTest, ReadsFileWithByteOrderMarkAndCrLf) {
  Config cfg = mustLoad(
      "\xEF\xBB\xBF"
      "config:\r\n  version: 2\r\n  cache_path: D:\\cache\r\n");
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.cachePath, "D:\\cache");
}

TEST_F(ConfigTest, EmptyOrNullSectionsCountAsAbsent) {
  for (const char* yaml : {"", "# only a comment\n", "~\n", "config:\n", "config: null\n",
                           "config:\n  bootstrap:\n  http_proxy: ~\n  version: ~\n  cache_path:\n"}) {
    SCOPED_TRACE(yaml);
    Config cfg = mustLoad(yaml);
    EXPECT_EQ(cfg.version, 1);
    EXPECT_EQ(cfg.maxConcurrentScans, 1);
    EXPECT_EQ(cfg.cachePath, "");
    EXPECT_FALSE(cfg.httpProxy.has_value());
  }
}

TEST_F(ConfigTest, VersionAndLimitsBelowOneBecomeOne) {
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> env;
    std::int64_t version, scans;
  };
  const Case cases[] = {
      {"config: {version: 0}", {}, 1, 1},
      {"config: {version: -3, max_concurrent_scans: -1}", {}, 1, 1},
      {"config: {version: 3}", {{"HALVERN_BROKER_CONFIG_VERSION", "0"}}, 1, 1},
      {"config: {max_concurrent_scans: 6}", {{"HALVERN_BROKER_MAX_CONCURRENT_SCANS", "-7"}}, 1, 1},
      {"config: {version: 2, max_concurrent_scans: 6}", {}, 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg = mustLoad(c.yaml, c.env);
    EXPECT_EQ(cfg.version, c.version);
    EXPECT_EQ(cfg.maxConcurrentScans, c.scans);
  }
}

TEST_F(ConfigTest, ProxySectionNeedsAHost) {
  const std::string kError =
      "HTTP proxy host is required when proxy is configured. Define http_proxy.host in the config file";
  for (const char* yaml :
       {"config:\n  http_proxy:\n    port: 3128\n",
        "config:\n  http_proxy:\n    host: \"   \"\n    port: 3128\n", "config:\n  http_proxy: {}\n"}) {
    SCOPED_TRACE(yaml);
    auto cfg = Load(writeConfig(yaml), EnvOf({}));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), kError);
  }
}

// Every failure names the file; a value of the wrong type is as much a parse error as bad YAML.
TEST_F(ConfigTest, ParseFailuresNameTheFile) {
  struct Case {
    const char* yaml;
    const char* detail;  // part of the cause's text
  };
  const Case cases[] = {
      {"config: [unclosed\n", "line"},
      {"config:\n  version: abc\n",
       "line 2, column 12: cannot read a scalar as an integer for config.version"},
      {"config:\n  version: \"5\"\n", "config.version"},
      {"config:\n  version: 1.5\n", "config.version"},
      {"config:\n  version: 99999999999999999999\n", "config.version"},
      {"config:\n  bootstrap:\n    port: [443]\n", "config.bootstrap.port"},
      {"config:\n  bootstrap: just-text\n", "config.bootstrap"},
      {"config:\n  bootstrap:\n    tenant_subdomain: {a: 1}\n", "config.bootstrap.tenant_subdomain"},
      {"config:\n  http_proxy:\n    host: p\n    port: high\n", "config.http_proxy.port"},
      {"config: 5\n", "config"},
      {"- config\n", "the document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load(writeConfig(c.yaml), EnvOf({}));
    ASSERT_FALSE(cfg);
    const std::string text = cfg.error().Text();
    EXPECT_EQ(text.rfind("parse config " + path() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    ASSERT_NE(cfg.error().Cause(), nullptr) << "the cause stays attached";
  }
}

// A value in the wrong place may be a secret: errors name its place and kind, never the value.
TEST_F(ConfigTest, ParseFailuresNeverShowAValue) {
  const char* cases[] = {
      "config:\n  http_proxy: \"http://alice:Pa55w0rd@proxy:3128\"\n",
      "config:\n  http_proxy:\n    host: p\n    port: Pa55w0rd\n",
      "config:\n  bootstrap:\n    port: [Pa55w0rd]\n",
      "config:\n  bootstrap:\n    authentication_token: {Pa55w0rd: 1}\n",
      "config: Pa55w0rd\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto cfg = Load(writeConfig(yaml), EnvOf({}));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text().find("Pa55"), std::string::npos) << cfg.error().Text();
    EXPECT_EQ(cfg.error().Text().find("w0rd"), std::string::npos) << cfg.error().Text();
  }
  auto proxy = Load(writeConfig(cases[0]), EnvOf({}));
  EXPECT_EQ(proxy.error().Text(),
            "parse config " + path() +
                ": line 2, column 15: cannot read a scalar as a mapping for config.http_proxy");
  // The parser's own messages lose the piece of input some of them end with.
  auto escape =
      Load(writeConfig("config:\n  bootstrap:\n    authentication_token: \"Pa55\\qw0rd\"\n"), EnvOf({}));
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().Text().ends_with("unknown escape character")) << escape.error().Text();
}

TEST_F(ConfigTest, UnreadableFileIsAReadError) {
  std::filesystem::create_directory(dir_ / "a-directory");
  const std::string path = (dir_ / "a-directory").string();
  auto cfg = Load(path, EnvOf({}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "read config " + path + ": read " + path + ": is a directory");
}

TEST_F(ConfigTest, BootstrapPortText) {
  const std::pair<std::int64_t, std::string> cases[] = {{0, ""}, {443, ""}, {8443, ":8443"}, {80, ":80"}};
  for (const auto& [port, text] : cases) {
    Config cfg;
    cfg.bootstrap.port = port;
    EXPECT_EQ(cfg.GetBootstrapPort(), text) << port;
  }
}

// The tenant becomes the first part of the bootstrap host's name.
TEST(CheckTenant, AcceptsHostNameLabelsOnly) {
  const std::string good[] = {"acme", "acme-corp", "a1", "eu.acme", std::string(63, 'x')};
  for (const auto& tenant : good) {
    EXPECT_TRUE(CheckTenant(tenant)) << tenant;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "the tenant is not set"},
      {"acme corp", "only letters, digits and '-'"},
      {"https://acme", "only letters, digits and '-'"},
      {"-acme", "must not begin or end with '-'"},
      {"acme.", "1 to 63 characters"},
      {std::string(64, 'x'), "1 to 63 characters"},
  };
  for (const auto& [tenant, fault] : bad) {
    auto checked = CheckTenant(tenant);
    ASSERT_FALSE(checked) << tenant;
    EXPECT_NE(checked.error().Text().find(fault), std::string::npos)
        << tenant << ": " << checked.error().Text();
  }
}

}  // namespace
}  // namespace halvern::config::test
