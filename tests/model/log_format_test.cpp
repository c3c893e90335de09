// The log forms as the real record formats write them: what an operator sees in the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/decoded_env.h"
#include "logging/record_format.h"
#include "model/connection_info.h"
#include "model/log_attr.h"
#include "model/request.h"
#include "model/response.h"

namespace halvern::model {
namespace {

// Level and message are fixed, so the expected lines differ only in the one attribute under test.
logging::Record record(logging::Attr attr) {
  return logging::Record{.time = std::chrono::system_clock::now(),
                         .level = logging::Level::Info,
                         .message = "broker request",
                         .attrs = {std::move(attr)}};
}

// The line from the level on: the time depends on the clock and the local zone.
std::string afterTime(const std::string& line) { return line.substr(line.find("level")); }

std::string textLine(logging::Attr attr) { return afterTime(logging::FormatText(record(std::move(attr)))); }
// In JSON the cut falls just after the quote that opens the level key, which is why the expected
// JSON lines start without the brace and that quote.
std::string jsonLine(logging::Attr attr) { return afterTime(logging::FormatJSON(record(std::move(attr)))); }

// The pre-signed form fields and the encrypted environment hold the texts that must stay out of
// the log. Category, scan, rotate and verification stay unset to show how absent values print.
Request sample() {
  return Request{
      .messageID = "m-1",
      .permission = PermissionRequest{.name = "admin",
                                      .id = "p-1",
                                      .resourceType = "aws",
                                      .action = "CHECKOUT",
                                      .draft = true,
                                      .scriptURL = "https://s/x",
                                      .version = 3,
                                      .hash = "h",
                                      .scriptTimeout = 30},
      .upload = UploadRequest{.action = "UPLOAD",
                              .filename = "/c/o.json",
                              .outputURL = PreSignedOutputData{.url = "https://s3/b",
                                                               .fields = {{"policy", "P0L1CY"}}}},
      .environment = {{"A", "aGVsbG8="}},
      .encryptedEnvironment = {{"TOKEN", "plain-after-decrypt"}},
  };
}

class LogFormatTest : public ::testing::Test {
 protected:
  // The switch lives outside the fixture and would carry over into the next test, so it is turned
  // off even when a test stops early.
  void TearDown() override { logging::SetLogDecodedEnvironment(false); }
};

TEST_F(LogFormatTest, RequestLinesInBothFormats) {
  const Request req = sample();
  // A text value is quoted when it is empty or holds a space, a quote or an equals sign. The
  // environment is therefore quoted for the = that pads its base64, while m-1 and the nil marker
  // stand bare.
  EXPECT_EQ(
      textLine({"request", req.LogValue()}),
      "level=INFO msg=\"broker request\" request.messageId=m-1 request.category=\"\" "
      "request.permission=\"&{Name:admin ID:p-1 ResourceType:aws Action:CHECKOUT Draft:true "
      "ScriptURL:https://s/x Version:3 Hash:h ScriptTimeout:30}\" request.scan=<nil> request.rotate=<nil> "
      "request.verification=<nil> "
      "request.upload=\"&{Action:UPLOAD Filename:/c/o.json OutputURL:&{URL:https://s3/b}}\" "
      "request.errorLogUrl=\"\" request.environment=\"map[A:aGVsbG8=]\" "
      "request.encryptedEnvironmentCount=1\n");
  // The two formats name fields differently: the text form has ID, Draft and ScriptTimeout where
  // JSON has permissionId, isDraft and timeout. An absent sub-request is a real JSON null, and the
  // count is a number, not a string.
  EXPECT_EQ(jsonLine({"request", req.LogValue()}),
            R"(level":"INFO","msg":"broker request","request":{"messageId":"m-1","category":"",)"
            R"("permission":{"name":"admin","permissionId":"p-1","resourceType":"aws","action":"CHECKOUT",)"
            R"("isDraft":true,"scriptUrl":"https://s/x","version":3,"hash":"h","timeout":30},)"
            R"("scan":null,"rotate":null,"verification":null,)"
            R"("upload":{"action":"UPLOAD","filename":"/c/o.json","outputUrl":{"url":"https://s3/b"}},)"
            R"("errorLogUrl":"","environment":{"A":"aGVsbG8="},"encryptedEnvironmentCount":1}})"
            "\n");
}

TEST_F(LogFormatTest, NoSecretInEitherFormat) {
  Request req = sample();
  for (bool decoded : {false, true}) {
    // The lines are rendered after the switch is set, so both settings are covered; decoding the
    // plain environment must not open up the encrypted one.
    logging::SetLogDecodedEnvironment(decoded);
    for (const std::string& line :
         {textLine({"request", req.LogValue()}), jsonLine({"request", req.LogValue()})}) {
      // The list holds names as well as values: the form field key, the word fields and the
      // encrypted variable's name must be missing too.
      for (const char* secret : {"P0L1CY", "policy", "fields", "plain-after-decrypt", "TOKEN"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
    }
  }
  // With the switch on, the environment shows its decoded values.
  EXPECT_NE(textLine({"request", req.LogValue()}).find(" request.environment=map[A:hello] "),
            std::string::npos);
  // Decoding turns aGVsbG8= into hello. In the text form above, the quotes vanish as well, since
  // no equals sign is left in the value.
  EXPECT_NE(jsonLine({"request", req.LogValue()}).find(R"("environment":{"A":"hello"})"), std::string::npos);
}

TEST_F(LogFormatTest, QuotesInsideASubRequestStayInsideItsValue) {
  // The name carries quotes, a space and an equals sign, which would read as further attributes in
  // the text line if the whole sub-request were not quoted and its inner quotes escaped.
  const Request req{.scan = ScanRequest{.name = "a \"b\"=c", .scriptTimeout = 5},
                    .environment = {{"K", "v w"}}};
  const std::string text = textLine({"request", req.LogValue()});
  EXPECT_NE(
      text.find(
          R"( request.scan="&{Name:a \"b\"=c ResourceType: Action: ScriptURL: Hash: ScriptTimeout:5}" )"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"( request.environment="map[K:v w]" )"), std::string::npos) << text;
  // Parses the full line and not the output of jsonLine, because the cut at the level key leaves
  // text that is not valid JSON.
  const auto j = nlohmann::json::parse(logging::FormatJSON(record({"request", req.LogValue()})));
  EXPECT_EQ(j.at("request").at("scan").at("name"), "a \"b\"=c");
  EXPECT_EQ(j.at("request").at("environment").at("K"), "v w");
}

TEST_F(LogFormatTest, AbsentRequestIsTheTextNil) {
  const Request* none = nullptr;
  // A null pointer becomes a plain string attribute, so JSON shows the nil marker in quotes here,
  // in contrast to the bare null of an absent sub-request.
  EXPECT_EQ(textLine(LogAttr("request", none)), "level=INFO msg=\"broker request\" request=<nil>\n");
  EXPECT_EQ(jsonLine(LogAttr("request", none)), R"(level":"INFO","msg":"broker request","request":"<nil>"})"
                                                "\n");
}

TEST_F(LogFormatTest, ResponseAndConnectionInfoLeaveSecretsOut) {
  // The credential has no attribute in the response group at all, not even an empty or masked one,
  // as the exact line below shows.
  const Response resp{.messageID = "m-1", .status = Status::Success, .credential = "hunter2"};
  EXPECT_EQ(
      textLine({"response", resp.LogValue()}),
      "level=INFO msg=\"broker request\" response.messageId=m-1 response.clientId=\"\" response.action=\"\" "
      "response.status=SUCCESS response.errorReason=\"\" response.errorDetail=\"\" response.filename=\"\"\n");
  EXPECT_EQ(jsonLine({"response", resp.LogValue()}).find("hunter2"), std::string::npos);

  const ConnectionInfo info{.mqttCredentials = {.username = "u", .password = "PW"},
                            .authTokenSigningKey = "SK",
                            .payloadPlaintextKey = "PK"};
  const std::string json = jsonLine({"connectionInfo", info.LogValue()});
  const std::string text = textLine({"connectionInfo", info.LogValue()});
  // The brace directly after the user name proves that the credentials object ends there, with no
  // password key. In the text form the nested group becomes a dotted key.
  EXPECT_NE(json.find(R"("mqttCredentials":{"username":"u"},)"), std::string::npos) << json;
  EXPECT_NE(text.find(" connectionInfo.mqttCredentials.username=u "), std::string::npos) << text;
  for (const std::string& line : {json, text}) {
    for (const char* secret : {"PW", "SK", "PK", "password", "signing", "payload"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
}

}  // namespace
}  // namespace halvern::model
