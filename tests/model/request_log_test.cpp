/*
 * Checks the two log forms of a Request: the one-line text from String and the attribute group
 * from LogValue. Both show the plain environment, either as base64 or decoded depending on a
 * global switch, and reduce the encrypted environment to a count. Pre-signed form fields appear in
 * neither. The groups are read through the helpers from group_access.h.
 */
#include <gtest/gtest.h>

#include "logging/decoded_env.h"
#include "model/group_access.h"
#include "model/log_attr.h"
#include "model/request.h"

namespace halvern::model {
namespace {

using testing::AllText;
using testing::Keys;
using testing::RenderedAt;
using testing::TextAt;

class RequestLogTest : public ::testing::Test {
 protected:
  // Resets the global switch after each test, since a later test expecting base64 would otherwise
  // see decoded values.
  void TearDown() override { logging::SetLogDecodedEnvironment(false); }

  // The category has blanks around it and the environment lists B before A on purpose: the log
  // must show the category untouched and the variables in key order.
  static Request sample() {
    return Request{
        .messageID = "m-1",
        .permission = PermissionRequest{.name = "admin",
                                        .id = "p-1",
                                        .resourceType = "aws",
                                        .action = "CHECKOUT",
                                        .scriptURL = "u",
                                        .version = 3,
                                        .hash = "h",
                                        .scriptTimeout = 30},
        .rotate = RotateRequest{.name = "svc-account",
                                .resourceType = "aws",
                                .action = "ROTATE",
                                .scriptURL = "u",
                                .hash = "9c1e",
                                .scriptTimeout = 120},
        .upload = UploadRequest{.action = "UPLOAD",
                                .filename = "/c/o.json",
                                .outputURL = PreSignedOutputData{.url = "https://s3/b",
                                                                 .fields = {{"policy", "SECRET-POLICY"}}}},
        .errorLogURL = "https://err",
        .environment = {{"B", "d29ybGQ="}, {"A", "aGVsbG8="}},
        .encryptedEnvironment = {{"TOKEN", "SEALED-1"}, {"PASS", "SEALED-2"}},
        .category = " Permission ",
    };
  }
};

TEST_F(RequestLogTest, TextFormShowsFieldsInOrderAndHidesSecrets) {
  // Sub-requests print their values by position, without field names, so the order is the only
  // clue to what a value means. The two encrypted variables appear as redacted:2, with neither
  // name nor value.
  EXPECT_EQ(sample().String(),
            "Request{messageId=m-1, category= Permission , "
            "permission=&{admin p-1 aws CHECKOUT false u 3 h 30}, scan=<nil>, "
            "rotate=&{svc-account aws ROTATE u 9c1e 120}, verification=<nil>, "
            "upload=&{UPLOAD /c/o.json &{URL:https://s3/b}}, errorLogUrl=https://err, "
            "environment=map[A:aGVsbG8= B:d29ybGQ=], encryptedEnvironment=<redacted:2>}");
  // An empty request still prints each key: absent sub-requests as the nil marker, the map as
  // empty brackets and the encrypted count as 0.
  EXPECT_EQ(Request{}.String(),
            "Request{messageId=, category=, permission=<nil>, scan=<nil>, rotate=<nil>, verification=<nil>, "
            "upload=<nil>, errorLogUrl=, environment=map[], encryptedEnvironment=<redacted:0>}");
  // The two blanks after UPLOAD are intended, because the empty filename sits between them.
  EXPECT_EQ((UploadRequest{.action = "UPLOAD"}.String()), "&{UPLOAD  <nil>}");
}

TEST_F(RequestLogTest, LogValueHasTenAttributesAndNoSecrets) {
  const auto g = sample().LogValue();
  // The comparison covers order as well as presence, so moving or adding an attribute in LogValue
  // fails here.
  EXPECT_EQ(Keys(g),
            (std::vector<std::string>{"messageId", "category", "permission", "scan", "rotate", "verification",
                                      "upload", "errorLogUrl", "environment", "encryptedEnvironmentCount"}));
  // std::get throws unless the attribute holds exactly a 64-bit signed integer, so this line fixes
  // the type along with the value.
  EXPECT_EQ(std::get<std::int64_t>(testing::At(g, "encryptedEnvironmentCount")), 2);
  EXPECT_EQ(TextAt(g, "category"), " Permission ");

  // Sub-requests and the environment are single values with a text and a JSON form each.
  struct Case {
    const char* key;
    const char* text;
    const char* json;
  };
  // Here the text form does name its fields, unlike String. Scan is absent and yet has an
  // attribute, with the nil marker as text and null as JSON, so the set of keys stays the same for
  // any sample.
  for (
      const Case& c : {
          Case{
              "permission",
              "&{Name:admin ID:p-1 ResourceType:aws Action:CHECKOUT Draft:false ScriptURL:u Version:3 Hash:h "
              "ScriptTimeout:30}",
              R"({"name":"admin","permissionId":"p-1","resourceType":"aws","action":"CHECKOUT",)"
              R"("isDraft":false,"scriptUrl":"u","version":3,"hash":"h","timeout":30})"},
          Case{"scan", "<nil>", "null"},
          Case{
              "rotate",
              "&{Name:svc-account ResourceType:aws Action:ROTATE ScriptURL:u Hash:9c1e ScriptTimeout:120}",
              R"({"name":"svc-account","resourceType":"aws","action":"ROTATE","scriptUrl":"u","hash":"9c1e",)"
              R"("timeout":120})"},
          Case{"upload", "&{Action:UPLOAD Filename:/c/o.json OutputURL:&{URL:https://s3/b}}",
               R"({"action":"UPLOAD","filename":"/c/o.json","outputUrl":{"url":"https://s3/b"}})"},
          Case{"environment", "map[A:aGVsbG8= B:d29ybGQ=]", R"({"A":"aGVsbG8=","B":"d29ybGQ="})"},
      }) {
    // RenderedAt throws if an attribute holds a plain string or a nested group, so the loop also
    // checks that each of these is a single rendered value.
    const auto& r = RenderedAt(g, c.key);
    EXPECT_EQ(r.text, c.text) << c.key;
    EXPECT_EQ(r.json, c.json) << c.key;
  }

  // The flattened text includes attribute keys and both rendered forms, so a secret is found
  // wherever it turns up. TOKEN and PASS are names of encrypted variables, which count as secret
  // like their values.
  const std::string all = AllText(g);
  for (const char* secret : {"SECRET-POLICY", "policy", "SEALED-1", "TOKEN", "PASS"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RequestLogTest, UploadWithoutTargetAndEmptyEnvironment) {
  const Request req{.upload = UploadRequest{.action = "UPLOAD"}};
  const auto g = req.LogValue();
  // The target is left out of the JSON object, as the request's own JSON form leaves it out.
  EXPECT_EQ(RenderedAt(g, "upload").text, "&{Action:UPLOAD Filename: OutputURL:<nil>}");
  EXPECT_EQ(RenderedAt(g, "upload").json, R"({"action":"UPLOAD","filename":""})");
  // An environment without entries is an empty map in both forms, not the nil marker or null that
  // an absent sub-request gets.
  EXPECT_EQ(RenderedAt(g, "environment").text, "map[]");
  EXPECT_EQ(RenderedAt(g, "environment").json, "{}");
}

TEST_F(RequestLogTest, DecodedSwitchShowsPlainEnvironmentAndFillsTheCache) {
  Request req = sample();
  (void)req.String();
  // With the switch off, String prints the stored base64 and has no reason to decode, so the cache
  // is still empty.
  EXPECT_FALSE(req.decodedEnv.has_value());

  logging::SetLogDecodedEnvironment(true);
  EXPECT_NE(req.String().find("environment=map[A:hello B:world]"), std::string::npos) << req.String();
  // Logging with the switch on goes through the decoded environment and leaves the result in the
  // request, where the next call finds it.
  EXPECT_TRUE(req.decodedEnv.has_value());
  EXPECT_EQ(RenderedAt(req.LogValue(), "environment").text, "map[A:hello B:world]");
  EXPECT_EQ(RenderedAt(req.LogValue(), "environment").json, R"({"A":"hello","B":"world"})");
  // Still only the count of the encrypted variables, even when they already hold plaintexts.
  req.encryptedEnvironment = {{"X", "plain-secret"}};
  // The switch is still on here, so this shows that it governs the plain environment alone.
  EXPECT_EQ(req.String().find("plain-secret"), std::string::npos);
  EXPECT_EQ(AllText(req.LogValue()).find("plain-secret"), std::string::npos);
}

TEST_F(RequestLogTest, AbsentRecordLogsNil) {
  const Request* none = nullptr;
  const auto attr = LogAttr("request", none);
  EXPECT_EQ(attr.key, "request");
  // A null pointer gives a string attribute under the usual key, and a request gives a group, so
  // code that reads the attribute has to expect either type.
  EXPECT_EQ(std::get<std::string>(attr.value), "<nil>");
  const Request req = sample();
  EXPECT_TRUE(std::holds_alternative<logging::Group>(LogAttr("request", &req).value));
}

}  // namespace
}  // namespace halvern::model
