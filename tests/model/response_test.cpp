/*
 * Pins the wire and log forms of a Response: its JSON encoding, decoding that JSON back, and the
 * text and structured forms used for logging. Encoded text is decoded and encoded again, so the
 * two directions are checked against each other as well as against literal JSON. The logging test
 * plants a recognisable credential and looks for it in both log forms.
 */
#include "model/response.h"

#include <gtest/gtest.h>

#include "model/group_access.h"

namespace halvern::model {
namespace {

TEST(ResponseTest, EncodeWritesKeysInOrderAndOmitsEmptyOnes) {
  EXPECT_EQ(EncodeResponse(Response{.messageID = "m", .status = Status::Fail}),
            R"({"message_id":"m","status":"FAIL"})");

  const Response full{.messageID = "m",
                      .clientID = "c",
                      .action = "checkout",
                      .status = Status::SuccessWithError,
                      .credential = "sealed",
                      .errorReason = ErrorReason::Credential,
                      .errorDetail = "too big",
                      .filename = "/f"};
  const std::string text = EncodeResponse(full);
  EXPECT_EQ(text,
            R"({"message_id":"m","client_id":"c","action":"checkout","status":"SUCCESS_WITH_ERROR",)"
            R"("credential":"sealed","error_reason":"CREDENTIAL","error_detail":"too big","filename":"/f"})");
  const auto back = DecodeResponse(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the re-encoded text covers all eight fields at once, so a field that decoding drops
  // or changes shows up here.
  EXPECT_EQ(EncodeResponse(*back), text);
}

TEST(ResponseTest, InvalidUtf8InScriptOutputIsReplacedNotFatal) {
  const Response r{.messageID = "m", .status = Status::Fail, .errorDetail = std::string("bad \xff\xfe byte")};
  const std::string text = EncodeResponse(r);
  // EF BF BD is U+FFFD in UTF-8. The search ends at the first one, so the number produced for the
  // two bad bytes is left open.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD"), std::string::npos) << text;
  EXPECT_TRUE(DecodeResponse(text));
}

TEST(ResponseTest, DecodeRejectsUnknownVocabulary) {
  EXPECT_EQ(DecodeResponse(R"({"status":"OK"})").error().Text(), "field \"status\": unknown status");
  EXPECT_FALSE(DecodeResponse(R"({"status":"FAIL","error_reason":"NOPE"})"));
  EXPECT_FALSE(DecodeResponse(R"({"status":1})"));
}

TEST(ResponseTest, TextAndLogFormsNeverShowTheCredential) {
  Response r{.messageID = "m",
             .clientID = "c",
             .action = "CHECKOUT",
             .status = Status::Success,
             .credential = "hunter2",
             .filename = "/f"};
  const std::string want =
      "Response(messageId=m, clientId=c, action=CHECKOUT, status=SUCCESS, credential=REDACTED, errorReason=, "
      "errorDetail=, filename=/f)";
  EXPECT_EQ(r.String(), want);
  r.credential.clear();
  // An empty credential prints as REDACTED too, so the text does not reveal whether one was
  // present.
  EXPECT_EQ(r.String(), want);

  r.credential = "hunter2";
  const auto g = r.LogValue();
  // Unlike String, LogValue leaves the credential out altogether, key included.
  EXPECT_EQ(testing::Keys(g), (std::vector<std::string>{"messageId", "clientId", "action", "status",
                                                        "errorReason", "errorDetail", "filename"}));
  EXPECT_EQ(testing::TextAt(g, "status"), "SUCCESS");
  EXPECT_EQ(testing::AllText(g).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace halvern::model
