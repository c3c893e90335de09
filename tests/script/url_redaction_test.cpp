// Every way an address reaches a record or an error text: the signature in its query and the
// password in its user information stay out.
#include <gtest/gtest.h>

#include <functional>

#include "httpclient/client.h"
#include "httpclient/error_log.h"
#include "httpclient/uploader.h"
#include "logging/record_format.h"
#include "model/broker_error.h"
#include "model/request.h"
#include "script/retriever.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/redact_url.h"

namespace halvern::script {
namespace {

using halvern::testing::LogCapture;

// Port 1 on loopback refuses at once; the space makes the second address unparsable.
const std::string kRefused = "https://alice:s3cr3t-pw@127.0.0.1:1/put/obj?X-Amz-Signature=SIGNATURE0";
const std::string kUnparsable = "https://alice:s3cr3t-pw@bad host/put?X-Amz-Signature=SIGNATURE0";

std::string allRecords(const LogCapture& logs) {
  std::string text;
  for (const auto& r : logs.Records()) text += logging::FormatText(r);
  return text;
}

std::string brokerErrorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const model::BrokerError& e) {
    return e.Text();
  }
  return "<no error>";
}

TEST(UrlRedactionTest, NoPathShowsTheSignatureOrThePassword) {
  const auto client = httpclient::Client::WithSettings({}, std::chrono::seconds(5));
  halvern::testing::TempDir dir;
  halvern::testing::WriteFile(dir / "out.json", "{}");
  struct Path {
    const char* name;
    std::function<std::string(const std::string& url)> text;  // what reaches a record or an error
  };
  const Path paths[] = {
      {"RedactURL", [](const std::string& url) { return util::RedactURL(url); }},
      {"NewRequest error",
       [](const std::string& url) {
         auto r = httpclient::NewRequest("PUT", url);
         return r ? std::string("<built>") : r.error().Text();
       }},
      {"client failure",
       [&](const std::string& url) {
         httpclient::Request request{.method = "PUT", .url = url};
         auto r = client.Do(request);
         return r ? std::string("<answered>") : r.error().Text();
       }},
      {"error log delivery",
       [&](const std::string& url) {
         LogCapture logs;
         httpclient::ErrorLogSender(client).Send(url, "boom");
         return allRecords(logs);
       }},
      {"scan output upload",
       [&](const std::string& url) {
         LogCapture logs;
         auto r = httpclient::Uploader(client).Send({.url = url, .fields = {{"key", "k"}}},
                                                    (dir / "out.json").string());
         return allRecords(logs) + (r.error ? r.error->Text() : "");
       }},
      {"script download",
       [&](const std::string& url) {
         return brokerErrorText([&] { Retriever(client).Download((dir / "s.sh").string(), url); });
       }},
      {"request log forms",
       [](const std::string& url) {
         model::Request request;
         request.messageID = "m";
         request.errorLogURL = url;
         request.permission = model::PermissionRequest{.scriptURL = url};
         request.upload = model::UploadRequest{.outputURL = model::PreSignedOutputData{.url = url}};
         return request.String() + logging::FormatText({.time = std::chrono::system_clock::now(),
                                                        .message = "broker request",
                                                        .attrs = {{"request", request.LogValue()}}});
       }},
  };
  for (const auto& path : paths) {
    for (const auto& url : {kRefused, kUnparsable}) {
      const std::string text = path.text(url);
      EXPECT_FALSE(text.empty()) << path.name;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << path.name << ": " << text;
      EXPECT_EQ(text.find("SIGNATURE0"), std::string::npos) << path.name << ": " << text;
    }
  }
}

TEST(UrlRedactionTest, RedactedAddressKeepsWhatTellsItApart) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/a/b", "https://h.example/a/b"},
      {"https://h.example/a?sig=1", "https://h.example/a?REDACTED"},
      {"https://h.example/a?", "https://h.example/a"},
      {"https://u:p@h.example:8443/a?sig=1", "https://REDACTED@h.example:8443/a?REDACTED"},
      {"https://token@h.example", "https://REDACTED@h.example"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"https://h.example/?next=u:p@x", "https://h.example/?REDACTED"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(util::RedactURL(url), want) << url;
}

}  // namespace
}  // namespace halvern::script
