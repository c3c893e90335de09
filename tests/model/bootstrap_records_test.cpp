/*
 * Pins down the JSON forms of the records exchanged at bootstrap: the request, its resource list
 * and the connection information. The tests encode records and compare the text, decode text and
 * encode it again, and check the wording of decoding errors. Two rules run through them: an absent
 * value stays distinct from an empty one, and secrets appear neither in the text and log forms of
 * the connection information nor in the error for malformed input.
 */
#include <gtest/gtest.h>

#include "model/bootstrap_request.h"
#include "model/connection_info.h"
#include "model/group_access.h"

namespace halvern::model {
namespace {

// Counts and lists are written even when zero or empty. The catalogue maps are optional:
// permissions is set but empty and gives {}, while scans, rotates and verifications are unset and
// their keys are missing.
TEST(BootstrapRequestTest, VersionOneFormKeepsZeroValuesAndLeavesAbsentMapsOut) {
  const BootstrapRequest b{.brokerName = "b1",
                           .version = "3.1.0",
                           .configVersion = 1,
                           .sharedKey = "k=",
                           .permissions = BootstrapCatalogue{}};
  EXPECT_EQ(EncodeBootstrapRequest(b),
            R"({"agent_name":"b1","version":"3.1.0","config_version":1,"shared_key":"k=",)"
            R"("max_concurrent_rotates":0,"max_concurrent_scans":0,"max_concurrent_verifications":0,)"
            R"("run_instance_id":"","resources":[],"permissions":{}})");
  // Here permissions is unset too, so not even an empty object may appear.
  const BootstrapRequest none{.brokerName = "b1"};
  EXPECT_EQ(EncodeBootstrapRequest(none).find("permissions"), std::string::npos);
}

TEST(BootstrapRequestTest, VersionTwoFormCarriesCatalogueMapsAndResources) {
  // The first resource has neither labels nor parameters, and both keys are expected to be missing
  // from its JSON. The second covers the three states of a label: a list of values, an empty list,
  // and no list at all, which becomes null.
  const BootstrapRequest b{
      .configVersion = 2,
      .maxRotates = 2,
      .maxScans = 3,
      .maxVerifications = 4,
      .runInstanceID = "uuid",
      .resources = {Resource{.name = "db", .type = "postgres"},
                    Resource{.name = "vm",
                             .type = "aws",
                             .labels = {{"env", std::vector<std::string>{"prod", "eu"}},
                                        {"none", std::vector<std::string>{}},
                                        {"unset", std::nullopt}},
                             .parameters = {{"region", "eu-west-1"}}}},
      .permissions = BootstrapCatalogue{{"aws", {{"admin", "any"}}}},
      .scans = BootstrapCatalogue{{"aws", {{"inventory", "remote"}}}},
      .rotates = BootstrapCatalogue{{"aws", {}}},
      .verifications = BootstrapCatalogue{},
  };
  const std::string text = EncodeBootstrapRequest(b);
  EXPECT_NE(text.find(R"("resources":[{"name":"db","type":"postgres"},)"
                      R"({"name":"vm","type":"aws","labels":{"env":["prod","eu"],"none":[],"unset":null},)"
                      R"("parameters":{"region":"eu-west-1"}}],)"
                      R"("permissions":{"aws":{"admin":"any"}},"scans":{"aws":{"inventory":"remote"}},)"
                      R"("rotates":{"aws":{}},"verifications":{}})"),
            std::string::npos)
      << text;
  const auto back = DecodeBootstrapRequest(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the encoded texts shows that decoding lost nothing that the encoder writes,
  // including the null label and the empty maps.
  EXPECT_EQ(EncodeBootstrapRequest(*back), text);
}

TEST(ResourcesTest, DecodeDropsUnknownKeysAndChecksTypes) {
  const auto list = DecodeResources(R"([{"name":"db","type":"pg","owner":"x","labels":{"a":["1"]}}])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(EncodeResources(*list), R"([{"name":"db","type":"pg","labels":{"a":["1"]}}])");

  // A JSON null counts as an empty list, not as a type error.
  EXPECT_TRUE(DecodeResources("null")->empty());
  const std::string passed = R"([{"name":"db","type":"pg","labels":{"a":null,"b":[],"c":["x"]}}])";
  EXPECT_EQ(EncodeResources(*DecodeResources(passed)), passed) << "null, empty and set labels pass unchanged";
  EXPECT_EQ(DecodeResources(R"({"name":"db"})").error().Text(),
            "field \"(top level)\": expected array, got object");
  // The faulty label is named by its position, counted from one, and not by its key "b"; the list
  // index before it counts from zero.
  EXPECT_EQ(DecodeResources(R"([{"labels":{"a":["1"],"b":"1"}}])").error().Text(),
            "field \"[0].labels.#2\": expected array, got string");
  EXPECT_EQ(DecodeResources(R"([7])").error().Text(), "field \"[0]\": expected object, got integer");
}

// Each field has a value of its own, so two fields swapped in encoding, decoding or printing would
// show up. The three secrets are marker texts that the tests can search for.
ConnectionInfo secretInfo() {
  return ConnectionInfo{.mqttEndpoint = "iot.example:8883",
                        .mqttCredentials = {.username = "user", .password = "PASSWORD-X"},
                        .authTokenKeyName = "token",
                        .authTokenSigningKey = "SIGNING-KEY-X",
                        .requestTopic = "req",
                        .respondTopic = "resp",
                        .payloadPlaintextKey = "PAYLOAD-KEY-X",
                        .clientID = "c1",
                        .mqttKeepAliveSeconds = 30,
                        .mqttDisconnectSeconds = 3600,
                        .mqttPingTimeoutMillis = 5000,
                        .mqttSubscribeTimeoutSeconds = 10,
                        .clientRotateOverlapSeconds = 60,
                        .maxCredentialSizeKB = 20,
                        .maxPermissionTimeout = 1,
                        .maxScanTimeout = 2,
                        .maxRotateTimeout = 3};
}

TEST(ConnectionInfoTest, DecodeReadsEveryFieldToleratesExtrasAndMissingKeys) {
  const auto info = DecodeConnectionInfo(EncodeConnectionInfo(secretInfo()));
  ASSERT_TRUE(info) << info.error().Text();
  // The secrets are compared one by one because String() leaves them out; the comparison of
  // String() further down covers the other fields.
  EXPECT_EQ(info->mqttCredentials.password, "PASSWORD-X");
  EXPECT_EQ(info->authTokenSigningKey, "SIGNING-KEY-X");
  EXPECT_EQ(info->payloadPlaintextKey, "PAYLOAD-KEY-X");
  EXPECT_EQ(info->maxRotateTimeout, 3);
  EXPECT_EQ(info->String(), secretInfo().String());

  // Missing keys leave their fields at the default, as the ping timeout of 0 shows, and the
  // unknown "surprise" is skipped whatever its type.
  const auto partial =
      DecodeConnectionInfo(R"({"client_id":"c","mqtt_keep_alive_seconds":30,"surprise":[1]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->mqttPingTimeoutMillis, 0);
  EXPECT_EQ(partial->mqttKeepAliveSeconds, 30);

  EXPECT_EQ(DecodeConnectionInfo(R"({"mqtt_credentials":"user"})").error().Text(),
            "field \"mqtt_credentials\": expected object, got string");
  // A number in quotes is refused, not converted.
  EXPECT_EQ(DecodeConnectionInfo(R"({"max_credential_size_kb":"20"})").error().Text(),
            "field \"max_credential_size_kb\": expected integer, got string");
  // A malformed record: the error keeps the place of the fault, not the bytes that stand there.
  const std::string broken = R"({"client_id":"c","payload_plaintext_key":"S3CR3T-KEY-BYTES)";
  const auto error = DecodeConnectionInfo(broken).error().Text();
  // Only the start is fixed, so the exact column is left open.
  EXPECT_TRUE(error.starts_with("invalid JSON: parse error at line 1, column ")) << error;
  EXPECT_EQ(error.find("S3CR3T"), std::string::npos) << error;
}

TEST(ConnectionInfoTest, TextAndLogFormsLeaveSecretsOut) {
  const ConnectionInfo info = secretInfo();
  // The credentials print the user name alone, and the signing key and payload key do not appear
  // even as field names.
  EXPECT_EQ(
      info.String(),
      "MqttConnectionInfo(mqttEndpoint=iot.example:8883, mqttCredentials=MqttCredentials(username=user), "
      "authTokenKeyName=token, requestTopic=req, respondTopic=resp, clientId=c1, mqttKeepAliveSeconds=30, "
      "mqttDisconnectSeconds=3600, mqttPingTimeoutMillis=5000, mqttSubscribeTimeoutSeconds=10, "
      "clientRotateOverlapSeconds=60, maxCredentialSizeKB=20, maxPermissionTimeout=1, maxScanTimeout=2, "
      "maxRotateTimeout=3)");
  const auto g = info.LogValue();
  // The log group lists the same fields in the same order as String(), so a field added to one
  // form has to be added to the other.
  EXPECT_EQ(testing::Keys(g),
            (std::vector<std::string>{
                "mqttEndpoint", "mqttCredentials", "authTokenKeyName", "requestTopic", "respondTopic",
                "clientId", "mqttKeepAliveSeconds", "mqttDisconnectSeconds", "mqttPingTimeoutMillis",
                "mqttSubscribeTimeoutSeconds", "clientRotateOverlapSeconds", "maxCredentialSizeKB",
                "maxPermissionTimeout", "maxScanTimeout", "maxRotateTimeout"}));
  EXPECT_EQ(testing::Keys(testing::GroupAt(g, "mqttCredentials")), std::vector<std::string>{"username"});
  // The number is logged as a 64-bit integer; std::get would throw if it were held as text.
  EXPECT_EQ(std::get<std::int64_t>(testing::At(g, "maxCredentialSizeKB")), 20);
  // The checks above cover the field names; this loop also catches a secret that slipped into the
  // value of another field.
  for (const std::string& text : {info.String(), testing::AllText(g)}) {
    for (const char* secret : {"PASSWORD-X", "SIGNING-KEY-X", "PAYLOAD-KEY-X"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace halvern::model
