#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "httpclient/error_log.h"
#include "httpclient/uploader.h"
#include "support/fault_relay.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::httpclient {
namespace {

using testing::HttpsServer;
using testing::LogCapture;

class SendersTest : public ::testing::Test {
 protected:
  SendersTest() : ca_(dir_.Path() / "ca"), server_(ca_.Issue("storage")) {
    Client::Settings settings;
    settings.tls = CustomTLSConfig(ca_.CertPath().string());
    client_ = std::make_unique<Client>(Client::WithSettings(std::move(settings)));
  }

  // A target answering with the status (and body) once the form has been read.
  void serveUpload(int status, const std::string& body = {}) {
    server_.Raw().Post("/upload", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      parts_.clear();
      for (const auto& [name, part] : req.files) parts_.push_back(part);
      rawContentType_ = req.get_header_value("Content-Type");
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/xml");
    });
  }

  testing::TempDir dir_;
  testing::TestCA ca_;
  HttpsServer server_;
  std::unique_ptr<Client> client_;
  std::vector<httplib::MultipartFormData> parts_;
  std::string rawContentType_;
};

TEST_F(SendersTest, UploadSendsFieldsThenTheFileUnderItsBaseName) {
  std::vector<std::string> order;
  server_.Raw().Post(
      "/upload", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        reader(
            [&](const httplib::MultipartFormData& part) {
              order.push_back(part.name + "|" + part.filename + "|" + part.content_type);
              return true;
            },
            [&](const char* data, size_t len) {
              order.back() += "|" + std::string(data, len);
              return true;
            });
        res.status = 204;
      });
  server_.Start();
  testing::WriteFile(dir_ / "out" / "aws-x-scan-m1-20240301T154500Z-out.json", "{\"items\":[]}");

  LogCapture logs;
  auto result = Uploader(*client_).Send(
      {.url = server_.Url("/upload"), .fields = {{"key", "scans/k"}, {"policy", "p0l1cy"}}},
      (dir_ / "out" / "aws-x-scan-m1-20240301T154500Z-out.json").string());
  EXPECT_TRUE(result.uploaded);
  EXPECT_FALSE(result.error);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "key|||scans/k");
  EXPECT_EQ(order[1], "policy|||p0l1cy");
  EXPECT_EQ(order[2], "file|aws-x-scan-m1-20240301T154500Z-out.json|application/octet-stream|{\"items\":[]}");
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "aws-x-scan-m1-20240301T154500Z-out.json"))
      << "the sender leaves the file in place";
}

TEST_F(SendersTest, UploadWithoutFieldsSendsTheFileAlone) {
  serveUpload(200);
  server_.Start();
  testing::WriteFile(dir_ / "f.json", "[]");
  auto result =
      Uploader(*client_).Send({.url = server_.Url("/upload"), .fields = {}}, (dir_ / "f.json").string());
  EXPECT_TRUE(result.uploaded);
  ASSERT_EQ(parts_.size(), 1u);
  EXPECT_EQ(parts_[0].name, "file");
  EXPECT_EQ(parts_[0].filename, "f.json");
  EXPECT_TRUE(rawContentType_.starts_with("multipart/form-data; boundary=")) << rawContentType_;
}

TEST_F(SendersTest, UploadRefusedByTheTarget) {
  const std::string xml = "<Error><Code>AccessDenied</Code></Error>";
  server_.Raw().Post("/403", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(xml, "application/xml");
  });
  server_.Raw().Post("/300", [](const httplib::Request&, httplib::Response& res) { res.status = 300; });
  server_.Start();
  testing::WriteFile(dir_ / "f.json", "{}");

  LogCapture logs;
  auto refused =
      Uploader(*client_).Send({.url = server_.Url("/403"), .fields = {}}, (dir_ / "f.json").string());
  EXPECT_FALSE(refused.uploaded);
  EXPECT_FALSE(refused.error);
  auto record = logs.Find("Upload of scan output file failed");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logging::Level::Error);
  EXPECT_EQ(LogCapture::Attr(*record, "status"), "403");
  EXPECT_EQ(LogCapture::Attr(*record, "response"), xml);

  auto multiple =
      Uploader(*client_).Send({.url = server_.Url("/300"), .fields = {}}, (dir_ / "f.json").string());
  EXPECT_FALSE(multiple.uploaded);
  EXPECT_FALSE(multiple.error);
}

TEST_F(SendersTest, UploadFailuresCarryTheirError) {
  serveUpload(204);
  server_.Start();
  testing::WriteFile(dir_ / "f.json", "{}");
  LogCapture logs;

  auto missing =
      Uploader(*client_).Send({.url = server_.Url("/upload"), .fields = {}}, (dir_ / "nope.json").string());
  EXPECT_FALSE(missing.uploaded);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Text().starts_with("open file " + (dir_ / "nope.json").string() + ": "))
      << missing.error->Text();
  EXPECT_EQ(server_.Requests(), 0);

  auto directory =
      Uploader(*client_).Send({.url = server_.Url("/upload"), .fields = {}}, dir_.Path().string());
  ASSERT_TRUE(directory.error);
  EXPECT_TRUE(directory.error->Text().starts_with("copy file data: ")) << directory.error->Text();

  auto badURL = Uploader(*client_).Send({.url = "::not a url", .fields = {}}, (dir_ / "f.json").string());
  ASSERT_TRUE(badURL.error);
  EXPECT_TRUE(badURL.error->Text().starts_with("build upload request: ")) << badURL.error->Text();
  EXPECT_TRUE(logs.Records().empty()) << "preparation errors are the caller's to report";

  std::string closed = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/upload";
  auto unreachable = Uploader(*client_).Send({.url = closed, .fields = {}}, (dir_ / "f.json").string());
  EXPECT_FALSE(unreachable.uploaded);
  ASSERT_TRUE(unreachable.error);
  auto record = logs.Find("Upload of scan output file failed");
  ASSERT_TRUE(record);
  EXPECT_EQ(LogCapture::Attr(*record, "file"), (dir_ / "f.json").string());
  EXPECT_EQ(LogCapture::Attr(*record, "error"), unreachable.error->Text());
}

TEST_F(SendersTest, ErrorLogIsPutAsPlainTextWhateverTheAnswer) {
  std::vector<std::string> bodies;
  std::vector<int> clientPorts;
  std::string method, contentType;
  server_.Raw().Put("/log", [&](const httplib::Request& req, httplib::Response& res) {
    clientPorts.push_back(req.remote_port);
    method = req.method;
    contentType = req.get_header_value("Content-Type");
    bodies.push_back(req.body);
    res.status = 500;
  });
  server_.Start();

  ErrorLogSender sender(*client_);
  EXPECT_TRUE(sender.Send(server_.Url("/log"), "Traceback:\n  boom\n"));
  EXPECT_TRUE(sender.Send(server_.Url("/log"), ""));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "Traceback:\n  boom\n");
  EXPECT_EQ(bodies[1], "");
  EXPECT_EQ(clientPorts[0], clientPorts[1]) << "an answer without a body keeps its connection";
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(contentType, "text/plain");
}

TEST_F(SendersTest, ErrorLogFailuresWarnAndGiveFalse) {
  LogCapture logs;
  ErrorLogSender sender(*client_);
  EXPECT_FALSE(sender.Send("::not a url", "x"));
  auto built = logs.Find("Failed to build error log request");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(*built, "url"), "::not a url");

  std::string closed = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/log";
  EXPECT_FALSE(sender.Send(closed, "x"));
  auto sent = logs.Find("Failed to send standard error output");
  ASSERT_TRUE(sent);
  EXPECT_EQ(LogCapture::Attr(*sent, "url"), closed);
  EXPECT_FALSE(LogCapture::Attr(*sent, "error").empty());
}

// Only the answer's head counts: an accepted upload and a delivered error log return once it is
// in, well before the 5-second limit, however long the body stalls. (The bound is a sanity check,
// not a measurement.)
TEST_F(SendersTest, AnswerBodiesAreNotAwaited) {
  std::atomic<bool> stop{false};
  auto stalling = [&](int status) {
    return [&stop, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider("text/plain", [&stop](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 2000 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.done();
        return true;
      });
    };
  };
  server_.Raw().Post("/upload", stalling(200));
  server_.Raw().Put("/log", stalling(403));
  server_.Start();
  ASSERT_EQ(client_->TimeLimit(), kExchangeTimeLimit);
  testing::WriteFile(dir_ / "out.json", "{}");

  auto started = std::chrono::steady_clock::now();
  auto upload =
      Uploader(*client_).Send({.url = server_.Url("/upload"), .fields = {}}, (dir_ / "out.json").string());
  const auto uploadTook = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  const bool delivered = ErrorLogSender(*client_).Send(server_.Url("/log"), "oops");
  const auto deliveryTook = std::chrono::steady_clock::now() - started;
  stop = true;
  server_.Stop();  // its handlers use `stop`, which ends with this test

  EXPECT_TRUE(upload.uploaded);
  EXPECT_FALSE(upload.error) << upload.error->Text();
  EXPECT_TRUE(delivered);
  EXPECT_LT(uploadTook, std::chrono::seconds(4));
  EXPECT_LT(deliveryTook, std::chrono::seconds(4));
}

// An upload ends when it stops moving, not because it is long: through a link slower than the
// file is big it finishes well past the stall limit; when the link then stalls mid-file it fails
// soon after, long before its total limit. (The bound is a sanity check, not a measurement.)
TEST_F(SendersTest, AnUploadEndsWhenItStallsNotWhenItIsSlow) {
  serveUpload(204);
  server_.Start();
  testing::FaultRelay relay("127.0.0.1", server_.Port());
  Client::Settings settings;
  settings.tls = CustomTLSConfig(ca_.CertPath().string());
  settings.stallLimit = std::chrono::seconds(1);
  const Uploader uploader(Client::WithSettings(std::move(settings), std::chrono::seconds(60)));
  const model::PreSignedOutputData target{
      .url = "https://127.0.0.1:" + std::to_string(relay.Port()) + "/upload", .fields = {}};
  const std::string file = (dir_ / "scan.json").string();
  testing::WriteFile(file, std::string(std::size_t{96} * 1024, 'x'));

  relay.Throttle(std::size_t{32} * 1024);  // three seconds for the file: three times the stall limit
  auto slow = uploader.Send(target, file);
  EXPECT_TRUE(slow.uploaded) << (slow.error ? slow.error->Text() : "refused");
  ASSERT_EQ(parts_.size(), 1u);
  EXPECT_EQ(parts_[0].content.size(), std::size_t{96} * 1024);

  const auto started = std::chrono::steady_clock::now();
  auto stalled = std::async(std::launch::async, [&] { return uploader.Send(target, file); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a third of the file is through
  relay.Stall();
  const auto result = stalled.get();
  const auto took = std::chrono::steady_clock::now() - started;
  relay.Resume();
  EXPECT_FALSE(result.uploaded);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Kind(), util::ErrorKind::Timeout) << result.error->Text();
  EXPECT_LT(took, std::chrono::seconds(30));
}

// These targets get only the headers listed for them: libcurl's own "Accept: */*" is not sent. The
// client's User-Agent is its own, not the senders'.
TEST_F(SendersTest, NoHeaderBeyondTheListedOnes) {
  std::vector<std::string> uploadHeaders, logHeaders;
  auto names = [](const httplib::Request& req) {
    std::vector<std::string> out;
    for (const auto& [name, value] : req.headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT" &&
          name != "User-Agent")
        out.push_back(name);
    }
    std::ranges::sort(out);
    return out;
  };
  server_.Raw().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    uploadHeaders = names(req);
    res.status = 204;
  });
  server_.Raw().Put("/log", [&](const httplib::Request& req, httplib::Response& res) {
    logHeaders = names(req);
    res.status = 200;
  });
  server_.Start();
  testing::WriteFile(dir_ / "out.json", "{}");
  ASSERT_TRUE(Uploader(*client_)
                  .Send({.url = server_.Url("/upload"), .fields = {}}, (dir_ / "out.json").string())
                  .uploaded);
  ASSERT_TRUE(ErrorLogSender(*client_).Send(server_.Url("/log"), "oops"));
  const std::vector<std::string> want{"Content-Length", "Content-Type", "Host"};
  EXPECT_EQ(uploadHeaders, want);
  EXPECT_EQ(logHeaders, want);
}

}  // namespace
}  // namespace halvern::httpclient
