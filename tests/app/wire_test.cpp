// What the assembly connects to what: the dispatch tables, the catalogue's file and version, the
// bootstrap settings. Building the broker starts nothing that connects.
#include "app/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <typeinfo>

#include "config/version.h"
#include "support/temp_dir.h"

namespace halvern::app {
namespace {

using halvern::testing::TempDir;
using halvern::testing::WriteFile;

class WireTest : public ::testing::Test {
 protected:
  WireTest() {
    config_.bootstrap.tenantSubdomain = "acme";
    config_.bootstrap.authenticationToken = "abc";
    config_.cachePath = (dir_ / "cache").string();
    ::setenv("HALVERN_BROKER_CONFIG", (dir_ / "broker-config.yml").c_str(), 1);
  }
  ~WireTest() override { ::unsetenv("HALVERN_BROKER_CONFIG"); }

  std::unique_ptr<Broker> wire() {
    auto broker = Wire(config_);
    EXPECT_TRUE(broker.has_value());
    return std::move(*broker);
  }

  TempDir dir_;
  config::Config config_;
};

TEST_F(WireTest, CategoriesAndActionTypesShareTheirBuilderAndExecutor) {
  auto broker = wire();
  const auto& retrievers = broker->RequestExecutor().commandRetrievers;
  ASSERT_EQ(retrievers.size(), 5U);
  EXPECT_EQ(retrievers.at("scan"), retrievers.at("rotate"));
  EXPECT_EQ(retrievers.at("scan"), retrievers.at("verification"));
  EXPECT_NE(retrievers.at("scan"), retrievers.at("permission"));
  EXPECT_NE(retrievers.at("upload"), retrievers.at("permission"));

  const auto& executors = broker->RequestExecutor().actionExecutors;
  ASSERT_EQ(executors.size(), 6U);
  for (const char* type : {"CHECKIN", "ROTATE", "VERIFICATION"}) {
    EXPECT_EQ(executors.at("CHECKOUT"), executors.at(type)) << type;
  }
  EXPECT_NE(executors.at("SCAN"), executors.at("CHECKOUT"));
  EXPECT_NE(executors.at("UPLOAD"), executors.at("SCAN"));
}

TEST_F(WireTest, TheCatalogueFollowsTheConfigurationsVersionAndFile) {
  const std::string v1 = "resource_types:\n  aws:\n    admin:\n      checkout_script: out.sh\n";
  const std::string v2 = "resource_types:\n  aws:\n    scans:\n      inventory:\n        source: local\n";
  const std::string wrongShape = "resource_types:\n  - a list\n";
  struct Case {
    std::int64_t version;
    std::optional<std::string> file;  // none: no configuration file
    bool expectV2;
    bool expectError;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt, false, false},
                                         {2, std::nullopt, true, false},
                                         {1, v1, false, false},
                                         {3, v2, true, false},
                                         {2, wrongShape, true, true},
                                         {1, wrongShape, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " file " << c.file.value_or("<none>"));
    std::filesystem::remove(dir_ / "broker-config.yml");
    if (c.file) WriteFile(dir_ / "broker-config.yml", *c.file);
    config_.version = c.version;
    auto catalogue = LoadResourceActionRetriever(config_);
    if (c.expectError) {
      ASSERT_FALSE(catalogue);
      EXPECT_FALSE(Wire(config_)) << "a catalogue that cannot be read stops the start";
      continue;
    }
    ASSERT_TRUE(catalogue) << catalogue.error().Text();
    EXPECT_EQ(dynamic_cast<const model::SupportedResourceTypesV2*>(catalogue->get()) != nullptr, c.expectV2);
    EXPECT_EQ(dynamic_cast<const model::SupportedResourceTypes*>(catalogue->get()) != nullptr, !c.expectV2);
  }
}

TEST_F(WireTest, TheBootstrapperGetsTheTokenAddressAndProxy) {
  config_.bootstrap.port = 8443;
  {
    auto broker = wire();
    const auto& b = broker->Bootstrapper();
    EXPECT_EQ(b.authHeader, "TOKEN abc");
    EXPECT_EQ(b.brokerAuthHeader, "TOKEN abc");
    EXPECT_EQ(b.baseURL,
              "https://acme." + std::string(config::ServiceDomain()) + ":8443/api/broker/bootstrap");
    EXPECT_FALSE(b.proxyURL.has_value());
    EXPECT_TRUE(b.proxyFromEnvironment);
    EXPECT_FALSE(b.tlsConfig.has_value());
    EXPECT_TRUE(b.onBootstrap && b.onServerDisconnect && b.onConnectionSuccess && b.onConnectionFailure &&
                b.onClientError);
  }
  config_.httpProxy =
      config::HTTPProxy{.host = "proxy.internal", .port = 3128, .username = "", .password = ""};
  auto broker = wire();
  ASSERT_TRUE(broker->Bootstrapper().proxyURL.has_value());
  EXPECT_EQ(broker->Bootstrapper().proxyURL->host, "proxy.internal:3128");
  EXPECT_FALSE(broker->Bootstrapper().proxyFromEnvironment);
}

TEST_F(WireTest, WithoutATokenAssemblyFailsFatallyBeforeAnythingStarts) {
  config_.bootstrap.authenticationToken.clear();
  auto broker = Wire(config_);
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error().Text(), "No authentication token specified");
  EXPECT_TRUE(broker.error().Is(util::ErrorKind::Fatal));

  // A catalogue that does not decode is not fatal: the start fails as an initialization.
  config_.bootstrap.authenticationToken = "abc";
  WriteFile(dir_ / "broker-config.yml", "resource_types:\n  - a list\n");
  broker = Wire(config_);
  ASSERT_FALSE(broker);
  EXPECT_FALSE(broker.error().Is(util::ErrorKind::Fatal));
}

}  // namespace
}  // namespace halvern::app
