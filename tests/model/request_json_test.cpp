/*
 * Checks the JSON codec for requests and for the encrypted payload envelope. DecodeRequest turns
 * text into a Request or an error whose Text is compared word for word, and EncodeRequest writes
 * the compact form back. The cases fix which input counts as absent, which is refused, and that an
 * error message reveals none of the input.
 */
#include "model/request_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/encrypted_payload.h"

namespace halvern::model {
namespace {

TEST(RequestJsonTest, DecodesEveryFieldAndIgnoresUnknownKeys) {
  // Several JSON names differ from the fields they fill: permissionId goes to id, isDraft to draft
  // and timeout to scriptTimeout. The unknown keys extra and more are skipped at both levels.
  const auto req = DecodeRequest(R"({
    "messageId": "m-1", "category": "Upload", "errorLogUrl": "https://errors", "extra": {"x": [1, 2]},
    "permission": {"name": "admin", "permissionId": "p-1", "resourceType": "aws", "action": "CHECKOUT",
                   "isDraft": true, "scriptUrl": "https://s", "version": 3, "hash": "h", "timeout": 30, "more": 1},
    "scan": {"name": "inv", "resourceType": "aws", "action": "SCAN", "scriptUrl": "u", "hash": "9c", "timeout": 90},
    "rotate": {"name": "r", "action": "ROTATE"},
    "verification": {"name": "v", "timeout": 5},
    "upload": {"action": "UPLOAD", "filename": "/c/o.json",
               "outputUrl": {"url": "https://s3", "fields": {"key": "k", "policy": "p"}}},
    "environment": {"A": "aGVsbG8="},
    "encrypted_environment": {"S": "c2VhbGVk"}
  })");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->messageID, "m-1");
  // The category is stored as sent, with its capital letter; decoding does not normalise it.
  EXPECT_EQ(req->category, "Upload");
  EXPECT_EQ(req->errorLogURL, "https://errors");
  ASSERT_TRUE(req->permission);
  EXPECT_EQ(req->permission->id, "p-1");
  EXPECT_TRUE(req->permission->draft);
  EXPECT_EQ(req->permission->version, 3);
  EXPECT_EQ(req->permission->scriptTimeout, 30);
  ASSERT_TRUE(req->scan);
  EXPECT_EQ(req->scan->hash, "9c");
  EXPECT_EQ(req->scan->scriptTimeout, 90);
  ASSERT_TRUE(req->rotate);
  EXPECT_EQ(req->rotate->action, "ROTATE");
  ASSERT_TRUE(req->verification);
  EXPECT_EQ(req->verification->scriptTimeout, 5);
  ASSERT_TRUE(req->upload && req->upload->outputURL);
  EXPECT_EQ(req->upload->outputURL->fields.size(), 2u);
  EXPECT_EQ(req->environment.at("A"), "aGVsbG8=");
  EXPECT_EQ(req->encryptedEnvironment.at("S"), "c2VhbGVk");
  // Decoding the JSON leaves the base64 values alone. The cache of decoded values stays empty
  // until something asks for them.
  EXPECT_FALSE(req->decodedEnv.has_value());
}

TEST(RequestJsonTest, MissingAndNullLeaveFieldsEmpty) {
  // A null member counts as a missing one. An object whose members are all null still makes its
  // sub-request present, so scan exists with an empty name and timeout 0, while a null permission
  // stays absent.
  const auto req = DecodeRequest(
      R"({"messageId": null, "permission": null, "scan": {"name": null, "timeout": null},
          "upload": {"outputUrl": null}, "environment": null, "category": null})");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->messageID, "");
  EXPECT_FALSE(req->permission);
  ASSERT_TRUE(req->scan);
  EXPECT_EQ(req->scan->name, "");
  EXPECT_EQ(req->scan->scriptTimeout, 0);
  ASSERT_TRUE(req->upload);
  EXPECT_FALSE(req->upload->outputURL);
  EXPECT_TRUE(req->environment.empty());

  // A top-level null is accepted as an empty request, whereas an empty text is malformed and
  // refused in the next test.
  const auto empty = DecodeRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->messageID, "");
}

TEST(RequestJsonTest, WrongTypesAndMalformedJsonAreErrors) {
  // Values are not converted, so the string "30" is no timeout and 1.5 no version. The number
  // 18446744073709551615 is 2^64 - 1 and is refused instead of wrapping. Map entries are named by
  // their place in the document counted from 1: with B before A, the bad A is #2, which keeps the
  // key itself out of the message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"messageId": 5})", "field \"messageId\": expected string, got integer"},
      {R"({"permission": {"timeout": "30"}})", "field \"permission.timeout\": expected integer, got string"},
      {R"({"permission": {"version": 1.5}})", "field \"permission.version\": expected integer, got number"},
      {R"({"permission": {"version": 18446744073709551615}})",
       "field \"permission.version\": integer out of range"},
      {R"({"permission": {"isDraft": "true"}})",
       "field \"permission.isDraft\": expected boolean, got string"},
      {R"({"scan": []})", "field \"scan\": expected object, got array"},
      {R"({"environment": {"B": "x", "A": 1}})", "field \"environment.#2\": expected string, got integer"},
      {R"({"encrypted_environment": ["x"]})", "field \"encrypted_environment\": expected object, got array"},
      {R"({"upload": {"outputUrl": {"fields": {"k": true}}}})",
       "field \"upload.outputUrl.fields.#1\": expected string, got boolean"},
      {R"([1, 2])", "field \"(top level)\": expected object, got array"},
  };
  for (const auto& [json, want] : cases) {
    const auto req = DecodeRequest(json);
    ASSERT_FALSE(req) << json;
    EXPECT_EQ(req.error().Text(), want) << json;
  }
  // Covers an empty text, an unclosed object, a trailing comma, a byte that is not UTF-8, and text
  // after a complete value; a valid start does not excuse what follows it.
  for (const char* malformed :
       {"", "{", R"({"messageId": "a",})", "{\"messageId\": \"\xff\"}", "{} trailing"}) {
    const auto req = DecodeRequest(malformed);
    ASSERT_FALSE(req) << malformed;
    EXPECT_TRUE(req.error().Text().starts_with("invalid JSON: ")) << req.error().Text();
  }
}

// Decoding errors are logged, so they keep the position and the kind of the fault and never quote
// the input: neither a value nor a key of the text, however the text is broken.
TEST(RequestJsonTest, DecodingErrorsNeverQuoteTheInput) {
  const std::string secret = "Pa55w0rd";
  const std::string cases[] = {
      R"({"environment": {"A": ")" + secret,              // unterminated string
      R"({"environment": {"A": )" + secret + "}}",        // a bare word
      R"({"environment": {"A": "x"} )" + secret,          // missing separator
      R"({"environment": {"A": "x)" + secret + "\n\"}}",  // raw control character
      R"({"environment": {"A": "\u)" + secret + "\"}}",   // broken escape
      R"({"environment": {")" + secret + R"(": 7}})",     // a key holding the secret
      R"({"messageId": "m", "errorLogUrl": [")" + secret + R"("]})",
      R"({"environment": {"A": ")" + secret + "\xff\"}}",  // invalid UTF-8
  };
  for (const std::string& json : cases) {
    const auto req = DecodeRequest(json);
    ASSERT_FALSE(req) << json;
    // Searches for the first four characters only, so that a message quoting just part of the
    // secret fails too.
    EXPECT_EQ(req.error().Text().find("Pa55"), std::string::npos) << req.error().Text();
  }
  // The exponent is too large for a double. This fault has its own wording, which gives neither
  // the number nor its position.
  EXPECT_EQ(DecodeRequest(R"({"permission": {"version": 5e55555}})").error().Text(),
            "invalid JSON: number out of range");
  // Column 15 is the x itself: the brace, the quoted key, the colon and the space take up columns
  // 1 to 14.
  EXPECT_EQ(
      DecodeRequest(R"({"messageId": x)" + secret + "}").error().Text(),
      "invalid JSON: parse error at line 1, column 15: syntax error while parsing value - invalid literal");
}

TEST(RequestJsonTest, EncodeOmitsEmptyOptionalKeysAndRoundTrips) {
  // The message id is the one key written even when empty; the other top-level keys are left out.
  EXPECT_EQ(EncodeRequest(Request{}), R"({"messageId":""})");

  Request req{.messageID = "m",
              .permission = PermissionRequest{.name = "n", .action = "CHECKOUT"},
              .upload = UploadRequest{.action = "UPLOAD", .outputURL = PreSignedOutputData{.url = "u"}},
              .environment = {{"A", "aGk="}},
              .encryptedEnvironment = {{"S", "x"}},
              .category = "permission"};
  const std::string text = EncodeRequest(req);
  // Inside a sub-request that is present, empty strings, false and 0 are written out, but the
  // upload target drops its empty fields map. The comparison is on the whole text, so key order
  // counts, with category last.
  EXPECT_EQ(
      text,
      R"({"messageId":"m","permission":{"name":"n","permissionId":"","resourceType":"","action":"CHECKOUT",)"
      R"("isDraft":false,"scriptUrl":"","version":0,"hash":"","timeout":0},)"
      R"("upload":{"action":"UPLOAD","filename":"","outputUrl":{"url":"u"}},)"
      R"("environment":{"A":"aGk="},"encrypted_environment":{"S":"x"},"category":"permission"})");
  const auto back = DecodeRequest(text);
  ASSERT_TRUE(back);
  // Comparing the encoded texts covers the whole request without needing an equality operator on
  // it.
  EXPECT_EQ(EncodeRequest(*back), text);
}

TEST(EncryptedPayloadTest, EnvelopeHasTheOneKey) {
  // The envelope is read as leniently as a request where unknown keys are concerned and as
  // strictly where types are: other is ignored, while the number 7 is an error.
  EXPECT_EQ(EncodeEncryptedPayload({.cipherText = "abc="}), R"({"ciphertext_payload":"abc="})");
  const auto p = DecodeEncryptedPayload(R"({"ciphertext_payload":"abc=","other":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cipherText, "abc=");
  EXPECT_FALSE(DecodeEncryptedPayload(R"({"ciphertext_payload":7})"));
  EXPECT_FALSE(DecodeEncryptedPayload("not json"));
}

}  // namespace
}  // namespace halvern::model
