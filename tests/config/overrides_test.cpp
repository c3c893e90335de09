#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "config_fixture.h"

namespace halvern::config::test {
namespace {

const char kFile[] = R"(
config:
  version: 2
  execution_environment: file-exec
  cache_path: file-cache
  ca_certificate_path: file-ca
  max_concurrent_scans: 2
  max_concurrent_rotates: 2
  max_concurrent_verifications: 2
  bootstrap:
    port: 9000
    execution_environment: file-bexec
    scripts_path: file-scripts
    tenant_subdomain: file-tenant
    broker_name_generator: file-name
    resources_generator: file-res
)";

struct Override {
  std::string var;
  std::string value;
  std::function<std::string(const Config&)> field;
  std::string want;
};

std::string num(std::int64_t v) { return std::to_string(v); }

// One variable at a time over the same file: the variable replaces exactly its field, trimmed.
TEST_F(ConfigTest, EachVariableOverridesItsKey) {
  const Override cases[] = {
      {"HALVERN_BROKER_CONFIG_VERSION", "3", [](auto& c) { return num(c.version); }, "3"},
      {"HALVERN_BROKER_EXECUTION_ENVIRONMENT", " env exec ", [](auto& c) { return c.executionEnvironment; },
       "env exec"},
      {"HALVERN_BROKER_CA_CERTIFICATE_PATH", "ca.pem", [](auto& c) { return c.caCertificatePath; }, "ca.pem"},
      {"HALVERN_BROKER_CACHE_PATH", "\tc2\n", [](auto& c) { return c.GetCachePath(); }, "c2"},
      {"HALVERN_BROKER_MAX_CONCURRENT_SCANS", "+7", [](auto& c) { return num(c.maxConcurrentScans); }, "7"},
      {"HALVERN_BROKER_MAX_CONCURRENT_ROTATES", "8", [](auto& c) { return num(c.maxConcurrentRotates); },
       "8"},
      {"HALVERN_BROKER_MAX_CONCURRENT_VERIFICATIONS", "9",
       [](auto& c) { return num(c.maxConcurrentVerifications); }, "9"},
      {"HALVERN_BROKER_BOOTSTRAP_PORT", " 8443 ", [](auto& c) { return c.GetBootstrapPort(); }, ":8443"},
      {"HALVERN_BROKER_BOOTSTRAP_PORT", "443", [](auto& c) { return c.GetBootstrapPort(); }, ""},
      {"HALVERN_BROKER_BOOTSTRAP_EXECUTION_ENVIRONMENT", "b",
       [](auto& c) { return c.bootstrap.executionEnvironment; }, "b"},
      {"HALVERN_BROKER_BOOTSTRAP_SCRIPTS_PATH", "s", [](auto& c) { return c.GetScriptsPath(); }, "s"},
      {"HALVERN_BROKER_TENANT_SUBDOMAIN", "  acme  ", [](auto& c) { return c.bootstrap.tenantSubdomain; },
       "acme"},
      {"HALVERN_BROKER_AUTH_TOKEN", "t0k", [](auto& c) { return c.bootstrap.authenticationToken; }, "t0k"},
      {"HALVERN_BROKER_AUTH_TOKEN_GENERATOR", "g.sh",
       [](auto& c) { return c.bootstrap.authenticationTokenGenerator; }, "g.sh"},
      {"HALVERN_BROKER_NAME_GENERATOR", "n.sh", [](auto& c) { return c.bootstrap.brokerNameGenerator; },
       "n.sh"},
      {"HALVERN_BROKER_RESOURCES_GENERATOR", "r.sh", [](auto& c) { return c.bootstrap.resourcesGenerator; },
       "r.sh"},
  };
  const Config base = mustLoad(kFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    Config cfg = mustLoad(kFile, {{c.var, c.value}});
    EXPECT_EQ(c.field(cfg), c.want);
    EXPECT_NE(c.field(base), c.want) << "the case must change something";
  }
}

// Blank values mean unset: the file's value stays and nothing is logged.
TEST_F(ConfigTest, BlankVariablesLeaveTheFileValue) {
  Config cfg = mustLoad(kFile, {{"HALVERN_BROKER_TENANT_SUBDOMAIN", "   "},
                                {"HALVERN_BROKER_BOOTSTRAP_PORT", " \t"},
                                {"HALVERN_BROKER_CACHE_PATH", ""}});
  EXPECT_EQ(cfg.bootstrap.tenantSubdomain, "file-tenant");
  EXPECT_EQ(cfg.bootstrap.port, 9000);
  EXPECT_EQ(cfg.cachePath, "file-cache");
  EXPECT_TRUE(log_->Records().empty());
}

// The name is logged, the value never: it may be a token.
TEST_F(ConfigTest, OverrideRecordsNameTheVariableOnly) {
  mustLoad(kFile, {{"HALVERN_BROKER_CACHE_PATH", "secret-cache"}, {"HALVERN_BROKER_AUTH_TOKEN", "s3cr3t"}});
  std::vector<std::string> vars;
  for (const auto& r : log_->Records()) {
    if (r.message == "Overriding configuration from environment variable")
      vars.push_back(halvern::testing::LogCapture::Attr(r, "var"));
    for (const auto& a : r.attrs) {
      auto* s = std::get_if<std::string>(&a.value);
      ASSERT_TRUE(s == nullptr ||
                  (s->find("s3cr3t") == std::string::npos && s->find("secret-cache") == std::string::npos))
          << r.message;
    }
  }
  EXPECT_EQ(vars, (std::vector<std::string>{"HALVERN_BROKER_CACHE_PATH", "HALVERN_BROKER_AUTH_TOKEN"}));
}

// Values copied from a document or a web page bring Unicode white space along.
TEST_F(ConfigTest, UnicodeWhiteSpaceIsTrimmedLikeBlanks) {
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", emSpace = "\xe2\x80\x83";
  Config cfg =
      mustLoad(kFile, {{"HALVERN_BROKER_CONFIG_VERSION", "2" + nbsp},
                       {"HALVERN_BROKER_TENANT_SUBDOMAIN", ideographic},
                       {"HALVERN_BROKER_BOOTSTRAP_PORT", emSpace + "\t" + nbsp},
                       {"HALVERN_BROKER_CACHE_PATH", emSpace + "caf\xc3\xa9 " + nbsp + "cache" + nbsp + "\n"},
                       {"HALVERN_BROKER_AUTH_TOKEN", nbsp + " "}});
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.bootstrap.tenantSubdomain, "file-tenant") << "white space alone means unset";
  EXPECT_EQ(cfg.bootstrap.port, 9000);
  EXPECT_EQ(cfg.cachePath, "caf\xc3\xa9 " + nbsp + "cache") << "inner white space and other letters stay";
  EXPECT_EQ(cfg.bootstrap.authenticationToken, "");
  EXPECT_EQ(log_->Find("Environment variable takes precedence; token generator disabled"), std::nullopt);
  // A broken character at either end is not white space.
  EXPECT_EQ(TrimSpace("\xa0x\xc2"), "\xa0x\xc2");
}

TEST_F(ConfigTest, IntegerVariableThatDoesNotParseIsFatal) {
  struct Case {
    std::string var, value, message;
  };
  const Case cases[] = {
      {"HALVERN_BROKER_MAX_CONCURRENT_SCANS", "abc",
       R"(invalid integer value "abc" for environment variable HALVERN_BROKER_MAX_CONCURRENT_SCANS)"},
      {"HALVERN_BROKER_CONFIG_VERSION", " 1.5 ",
       R"(invalid integer value "1.5" for environment variable HALVERN_BROKER_CONFIG_VERSION)"},
      {"HALVERN_BROKER_BOOTSTRAP_PORT", "0x1bb",
       R"(invalid integer value "0x1bb" for environment variable HALVERN_BROKER_BOOTSTRAP_PORT)"},
      {"HALVERN_BROKER_BOOTSTRAP_PORT", "+-1",
       R"(invalid integer value "+-1" for environment variable HALVERN_BROKER_BOOTSTRAP_PORT)"},
      {"HALVERN_BROKER_MAX_CONCURRENT_ROTATES", "9223372036854775808",
       R"(invalid integer value "9223372036854775808" for environment variable HALVERN_BROKER_MAX_CONCURRENT_ROTATES)"},
      {"HALVERN_BROKER_MAX_CONCURRENT_VERIFICATIONS", "4\"2\ta",
       R"(invalid integer value "4\"2\ta" for environment variable HALVERN_BROKER_MAX_CONCURRENT_VERIFICATIONS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    auto loaded = Load(writeConfig(kFile), EnvOf({{c.var, c.value}}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), c.message);
    EXPECT_TRUE(loaded.error().Is(util::ErrorKind::Fatal));
  }
}

TEST_F(ConfigTest, IntegerVariablesCoverTheSigned64BitRange) {
  Config cfg = mustLoad(kFile, {{"HALVERN_BROKER_BOOTSTRAP_PORT", "-9223372036854775808"},
                                {"HALVERN_BROKER_MAX_CONCURRENT_SCANS", "9223372036854775807"}});
  EXPECT_EQ(cfg.bootstrap.port, INT64_MIN);
  EXPECT_EQ(cfg.maxConcurrentScans, INT64_MAX);
}

TEST_F(ConfigTest, TokenPrecedence) {
  struct Case {
    const char* name;
    std::string fileToken, fileGenerator;
    std::map<std::string, std::string> env;
    std::string token, generator, record;
  };
  const std::string disabledGen = "Environment variable takes precedence; token generator disabled";
  const std::string disabledTok = "Environment variable takes precedence; literal token disabled";
  const Case cases[] = {
      {"env token beats file generator",
       "",
       "file-gen",
       {{"HALVERN_BROKER_AUTH_TOKEN", "env-tok"}},
       "env-tok",
       "",
       disabledGen},
      {"env generator beats file token",
       "file-tok",
       "",
       {{"HALVERN_BROKER_AUTH_TOKEN_GENERATOR", "env-gen"}},
       "",
       "env-gen",
       disabledTok},
      {"both variables: the token wins",
       "file-tok",
       "file-gen",
       {{"HALVERN_BROKER_AUTH_TOKEN", "env-tok"}, {"HALVERN_BROKER_AUTH_TOKEN_GENERATOR", "env-gen"}},
       "env-tok",
       "",
       disabledGen},
      {"no variables: the file keeps both", "file-tok", "file-gen", {}, "file-tok", "file-gen", ""},
      {"blank variable does not count",
       "file-tok",
       "file-gen",
       {{"HALVERN_BROKER_AUTH_TOKEN", "  "}},
       "file-tok",
       "file-gen",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.reset();
    log_.emplace();
    std::string yaml = "config:\n  bootstrap:\n";
    if (!c.fileToken.empty()) yaml += "    authentication_token: " + c.fileToken + "\n";
    if (!c.fileGenerator.empty()) yaml += "    authentication_token_generator: " + c.fileGenerator + "\n";
    Config cfg = mustLoad(yaml, c.env);
    EXPECT_EQ(cfg.bootstrap.authenticationToken, c.token);
    EXPECT_EQ(cfg.bootstrap.authenticationTokenGenerator, c.generator);
    std::string record;
    for (const auto& r : log_->Records()) {
      if (r.message.starts_with("Environment variable takes precedence")) record = r.message;
    }
    EXPECT_EQ(record, c.record);
  }
}

}  // namespace
}  // namespace halvern::config::test
