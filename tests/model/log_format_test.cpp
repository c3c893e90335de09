// The log forms as the real record formats write them: what an operator sees in the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/record_format.h"
#include "model/connection_info.h"
#include "model/request.h"
#include "model/response.h"

namespace halvern::model {
namespace {

logging::Record record(std::string key, logging::Group group) {
  return logging::Record{.time = std::chrono::system_clock::now(),
                         .level = logging::Level::Info,
                         .message = "broker request",
                         .attrs = {logging::Attr(std::move(key), std::move(group))}};
}

const Request kRequest{
    .MessageID = "m-1",
    .Permission = PermissionRequest{.Name = "admin", .Action = "CHECKOUT", .Version = 3},
    .Upload = UploadRequest{.Action = "UPLOAD",
                            .OutputURL =
                                PreSignedOutputData{.URL = "https://s3/b", .Fields = {{"policy", "P0L1CY"}}}},
    .Environment = {{"A", "aGVsbG8="}},
    .EncryptedEnvironment = {{"TOKEN", "plain-after-decrypt"}},
};

TEST(LogFormatTest, RequestInJsonNestsSubRequestsAndHidesSecrets) {
  const std::string line = logging::FormatJSON(record("request", kRequest.LogValue()));
  const auto j = nlohmann::json::parse(line);
  const auto& r = j.at("request");
  EXPECT_EQ(r.at("messageId"), "m-1");
  EXPECT_EQ(r.at("permission").at("name"), "admin");
  EXPECT_EQ(r.at("permission").at("version"), 3);
  EXPECT_EQ(r.at("scan"), "<nil>");
  EXPECT_EQ(r.at("upload").at("outputUrl"), (nlohmann::json{{"url", "https://s3/b"}}));
  EXPECT_EQ(r.at("environment"), (nlohmann::json{{"A", "aGVsbG8="}}));
  EXPECT_EQ(r.at("encryptedEnvironmentCount"), 1);
  for (const char* secret : {"P0L1CY", "policy", "plain-after-decrypt", "TOKEN"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST(LogFormatTest, TextFormatFlattensWithoutSecrets) {
  const std::string line = logging::FormatText(record("request", kRequest.LogValue()));
  EXPECT_NE(line.find(" request.permission.name=admin "), std::string::npos) << line;
  EXPECT_NE(line.find(" request.upload.outputUrl.url=https://s3/b "), std::string::npos) << line;
  EXPECT_NE(line.find(" request.encryptedEnvironmentCount=1"), std::string::npos) << line;
  EXPECT_EQ(line.find("P0L1CY"), std::string::npos);
  EXPECT_EQ(line.find("plain-after-decrypt"), std::string::npos);

  const Response resp{.MessageID = "m-1", .Status = Status::Success, .Credential = "hunter2"};
  const std::string respLine = logging::FormatText(record("response", resp.LogValue()));
  EXPECT_NE(respLine.find(" response.status=SUCCESS "), std::string::npos) << respLine;
  EXPECT_EQ(respLine.find("hunter2"), std::string::npos);

  const ConnectionInfo info{.MqttCredentials = {.Username = "u", .Password = "PW"},
                            .AuthTokenSigningKey = "SK",
                            .PayloadPlaintextKey = "PK"};
  const std::string infoLine = logging::FormatJSON(record("connectionInfo", info.LogValue()));
  EXPECT_EQ(nlohmann::json::parse(infoLine).at("connectionInfo").at("mqttCredentials"),
            (nlohmann::json{{"username", "u"}}));
  for (const char* secret : {"PW", "SK", "PK", "password", "signing", "payload"}) {
    EXPECT_EQ(infoLine.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace halvern::model
