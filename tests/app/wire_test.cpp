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
    config.Bootstrap.TenantSubdomain = "acme";
    config.Bootstrap.AuthenticationToken = "abc";
    config.CachePath = (dir / "cache").string();
    ::setenv("HALVERN_BROKER_CONFIG", (dir / "broker-config.yml").c_str(), 1);
  }
  ~WireTest() override { ::unsetenv("HALVERN_BROKER_CONFIG"); }

  std::unique_ptr<Broker> Wire() {
    auto broker = wire(config);
    EXPECT_TRUE(broker.has_value());
    return std::move(*broker);
  }

  TempDir dir;
  config::Config config;
};

TEST_F(WireTest, CategoriesAndActionTypesShareTheirBuilderAndExecutor) {
  auto broker = Wire();
  const auto& retrievers = broker->requestExecutor().CommandRetrievers;
  ASSERT_EQ(retrievers.size(), 5U);
  EXPECT_EQ(retrievers.at("scan"), retrievers.at("rotate"));
  EXPECT_EQ(retrievers.at("scan"), retrievers.at("verification"));
  EXPECT_NE(retrievers.at("scan"), retrievers.at("permission"));
  EXPECT_NE(retrievers.at("upload"), retrievers.at("permission"));

  const auto& executors = broker->requestExecutor().ActionExecutors;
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
    std::filesystem::remove(dir / "broker-config.yml");
    if (c.file) WriteFile(dir / "broker-config.yml", *c.file);
    config.Version = c.version;
    auto catalogue = loadResourceActionRetriever(config);
    if (c.expectError) {
      ASSERT_FALSE(catalogue);
      EXPECT_FALSE(wire(config)) << "a catalogue that cannot be read stops the start";
      continue;
    }
    ASSERT_TRUE(catalogue) << catalogue.error().Text();
    EXPECT_EQ(dynamic_cast<const model::SupportedResourceTypesV2*>(catalogue->get()) != nullptr, c.expectV2);
    EXPECT_EQ(dynamic_cast<const model::SupportedResourceTypes*>(catalogue->get()) != nullptr, !c.expectV2);
  }
}

TEST_F(WireTest, TheBootstrapperGetsTheTokenAddressAndProxy) {
  config.Bootstrap.Port = 8443;
  {
    auto broker = Wire();
    const auto& b = broker->bootstrapper();
    EXPECT_EQ(b.AuthHeader, "TOKEN abc");
    EXPECT_EQ(b.BrokerAuthHeader, "TOKEN abc");
    EXPECT_EQ(b.BaseURL,
              "https://acme." + std::string(config::ServiceDomain()) + ":8443/api/broker/bootstrap");
    EXPECT_FALSE(b.ProxyURL.has_value());
    EXPECT_TRUE(b.ProxyFromEnvironment);
    EXPECT_FALSE(b.TLSConfig.has_value());
    EXPECT_TRUE(b.OnBootstrap && b.OnServerDisconnect && b.OnConnectionSuccess && b.OnConnectionFailure &&
                b.OnClientError);
  }
  config.HTTPProxy =
      config::HTTPProxy{.Host = "proxy.internal", .Port = 3128, .Username = "", .Password = ""};
  auto broker = Wire();
  ASSERT_TRUE(broker->bootstrapper().ProxyURL.has_value());
  EXPECT_EQ(broker->bootstrapper().ProxyURL->Host, "proxy.internal:3128");
  EXPECT_FALSE(broker->bootstrapper().ProxyFromEnvironment);
}

TEST_F(WireTest, WithoutATokenAssemblyFailsFatallyBeforeAnythingStarts) {
  config.Bootstrap.AuthenticationToken.clear();
  auto broker = wire(config);
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error().Text(), "No authentication token specified");
  EXPECT_TRUE(broker.error().Is(util::ErrorKind::Fatal));

  // A catalogue that does not decode is not fatal: the start fails as an initialization.
  config.Bootstrap.AuthenticationToken = "abc";
  WriteFile(dir / "broker-config.yml", "resource_types:\n  - a list\n");
  broker = wire(config);
  ASSERT_FALSE(broker);
  EXPECT_FALSE(broker.error().Is(util::ErrorKind::Fatal));
}

}  // namespace
}  // namespace halvern::app
