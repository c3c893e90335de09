/*
 * Checks the parts of a bootstrap that need no network: the URL, the request body and the
 * adjustment of the timings in a connection record. The functions are called directly, without a
 * server or a clock. For the body, a builder made from a config, a catalogue and two callbacks
 * produces a request, which is encoded and then read back as JSON, so the builder and the encoder
 * are covered together. The config version decides which fields carry values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/version.h"
#include "connection/bootstrapper.h"
#include "model/catalogue.h"

namespace halvern::connection {
namespace {

// In these cases the overlap is held between 30 and 300 and the disconnect time is capped at
// 86400. The lowest disconnect time depends on the overlap: 120 for an overlap of 30, but 900 for
// one of 300. The keep-alive must come through untouched.
TEST(NormaliseTimingTest, KeepsAtLeastAMinuteOfRotationLeadTime) {
  struct Case {
    std::int64_t overlap, disconnect, wantOverlap, wantDisconnect;
  };
  for (const Case c : {Case{10, 60, 30, 120}, Case{1000, 100, 300, 900}, Case{60, 100000, 60, 86400},
                       Case{0, 0, 30, 120}, Case{45, 3600, 45, 3600}}) {
    model::ConnectionInfo info;
    info.clientRotateOverlapSeconds = c.overlap;
    info.mqttDisconnectSeconds = c.disconnect;
    info.mqttKeepAliveSeconds = 77;
    NormaliseTiming(info);
    EXPECT_EQ(info.clientRotateOverlapSeconds, c.wantOverlap) << c.overlap << "/" << c.disconnect;
    EXPECT_EQ(info.mqttDisconnectSeconds, c.wantDisconnect) << c.overlap << "/" << c.disconnect;
    EXPECT_EQ(info.mqttKeepAliveSeconds, 77);
  }
}

// Both 0 and 443, the HTTPS default, leave the port out of the URL; 8443 is added after the host.
TEST(BootstrapURLTest, PortPartOnlyForANonDefaultPort) {
  config::Config config;
  config.bootstrap.tenantSubdomain = "acme";
  const std::string host = "https://acme." + config::ServiceDomain();
  for (const auto& [port, want] :
       std::vector<std::pair<std::int64_t, std::string>>{{0, host + "/api/broker/bootstrap"},
                                                         {443, host + "/api/broker/bootstrap"},
                                                         {8443, host + ":8443/api/broker/bootstrap"}}) {
    config.bootstrap.port = port;
    EXPECT_EQ(BootstrapURL(config), want);
  }
}

class BootstrapRequestTest : public ::testing::Test {
 protected:
  BootstrapRequestTest() {
    config_.maxConcurrentScans = 3;
    config_.maxConcurrentRotates = 4;
    config_.maxConcurrentVerifications = 5;
    config_.runInstanceID = "run-1";
  }
  // Uses one builder twice: the first request is returned as JSON, and the second shows that the
  // name callback runs again. The builder holds a reference to asked, so it must not outlive this
  // call.
  nlohmann::json build(std::shared_ptr<const model::ResourceActionRetriever> catalogue) {
    int asked = 0;
    auto builder = NewBootstrapRequestBuilder(
        [&asked] { return "broker-" + std::to_string(++asked); },
        [] { return std::vector<model::Resource>{{.name = "db1", .type = "mssql"}}; }, config_,
        std::move(catalogue));
    auto first = builder("a2V5");
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(builder("a2V5")->brokerName, "broker-2") << "the name is asked afresh on every call";
    return nlohmann::json::parse(model::EncodeBootstrapRequest(*first));
  }
  config::Config config_;
};

// The fixture sets limits of 3, 4 and 5 and a run ID, so the zeros and the empty string show that
// version 1 holds these values back, not that they were missing.
TEST_F(BootstrapRequestTest, VersionOneSendsPermissionsAndZeroConcurrency) {
  config_.version = 1;
  const auto body = build(std::make_shared<model::SupportedResourceTypes>());
  EXPECT_EQ(body["agent_name"], "broker-1");
  EXPECT_EQ(body["version"], config::BrokerVersion());
  EXPECT_EQ(body["config_version"], 1);
  EXPECT_EQ(body["shared_key"], "a2V5");
  EXPECT_EQ(body["resources"].size(), 1u);
  EXPECT_TRUE(body.contains("permissions"));
  for (const char* key : {"scans", "rotates", "verifications"}) EXPECT_FALSE(body.contains(key)) << key;
  EXPECT_EQ(body["max_concurrent_scans"], 0);
  EXPECT_EQ(body["max_concurrent_rotates"], 0);
  EXPECT_EQ(body["max_concurrent_verifications"], 0);
  EXPECT_EQ(body["run_instance_id"], "");
}

// The same fixture values now reach the body, together with the three maps that version 1 leaves
// out.
TEST_F(BootstrapRequestTest, VersionTwoSendsEveryCatalogueMapAndTheRun) {
  config_.version = 2;
  const auto body = build(std::make_shared<model::SupportedResourceTypesV2>());
  for (const char* key : {"permissions", "scans", "rotates", "verifications"})
    EXPECT_TRUE(body.contains(key)) << key;
  EXPECT_EQ(body["max_concurrent_scans"], 3);
  EXPECT_EQ(body["max_concurrent_rotates"], 4);
  EXPECT_EQ(body["max_concurrent_verifications"], 5);
  EXPECT_EQ(body["run_instance_id"], "run-1");
}

}  // namespace
}  // namespace halvern::connection
