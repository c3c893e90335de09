#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/version.h"
#include "support/https_server.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : ca_(dir_.path() / "ca"), server_(ca_.Issue("server")) {}

  Client client(std::chrono::milliseconds limit = kExchangeTimeLimit) {
    Client::Settings settings;
    settings.tls = customTLSConfig(ca_.CertPath().string());
    return Client::WithSettings(std::move(settings), limit);
  }

  testing::TempDir dir_;
  testing::TestCA ca_;
  HttpsServer server_;
};

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  std::string seenMethod, seenBody, seenType, seenAccept;
  server_.raw().Put("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seenMethod = req.method;
    seenBody = req.body;
    seenType = req.get_header_value("Content-Type");
    seenAccept = req.get_header_value("Accept");
    res.status = 201;
    res.set_header("X-Amz-Meta-Sha512", "abc");
    res.set_content("created", "text/plain");
  });
  server_.Start();

  auto request = NewRequest("PUT", server_.url("/echo"), "line one\nline two");
  ASSERT_TRUE(request);
  request->Headers = {{"Content-Type", "text/plain"}, {"Accept", "application/octet-stream"}};
  auto response = client().Do(*request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 201);
  EXPECT_EQ(response->Body, "created");
  EXPECT_EQ(response->Get("x-amz-meta-sha512"), "abc");
  EXPECT_EQ(seenMethod, "PUT");
  EXPECT_EQ(seenBody, "line one\nline two");
  EXPECT_EQ(seenType, "text/plain");
  EXPECT_EQ(seenAccept, "application/octet-stream");
}

TEST_F(ClientTest, SendsItsOwnUserAgentUnlessTheCallerSetsOne) {
  std::vector<std::string> agents;
  server_.raw().Get("/", [&](const httplib::Request& req, httplib::Response&) {
    agents.push_back(req.get_header_value("User-Agent"));
  });
  server_.Start();
  ASSERT_TRUE(client().Do(Request{.URL = server_.url("/")}));
  ASSERT_TRUE(client().Do(Request{.URL = server_.url("/"), .Headers = {{"User-Agent", "probe/2"}}}));
  EXPECT_EQ(agents, (std::vector<std::string>{"halvern-broker/" + config::BrokerVersion(), "probe/2"}));
}

TEST_F(ClientTest, MultipartFormKeepsPartOrderAndFileName) {
  std::vector<std::string> order;
  httplib::MultipartFormDataMap files;
  std::string contentType;
  server_.raw().Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    contentType = req.get_header_value("Content-Type");
    files = req.files;
    for (const auto& [name, part] : req.files) order.push_back(name);
    res.status = 204;
  });
  server_.Start();

  Request request{.Method = "POST", .URL = server_.url("/form")};
  request.Form =
      std::vector<FormPart>{{"key", "uploads/x.json", {}, {}},
                            {"file", std::string("{\"a\":1}\0z", 9), "x.json", "application/octet-stream"}};
  auto response = client().Do(request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 204);
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.find("key")->second.content, "uploads/x.json");
  EXPECT_EQ(files.find("file")->second.filename, "x.json");
  EXPECT_EQ(files.find("file")->second.content, std::string("{\"a\":1}\0z", 9));
  EXPECT_EQ(files.find("file")->second.content_type, "application/octet-stream");
}

TEST_F(ClientTest, RefusesAddressesThatAreNotHttps) {
  server_.raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.raw().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:1/plain");
  });
  server_.Start();

  auto plain = client().Do(Request{.URL = "http://127.0.0.1:" + std::to_string(server_.port()) + "/"});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("unsupported protocol scheme \"http\""), std::string::npos)
      << plain.error().Text();
  EXPECT_EQ(server_.requests(), 0);

  auto redirected = client().Do(Request{.URL = server_.url("/redirect")});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(ClientTest, FollowsHttpsRedirects) {
  server_.raw().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.url("/new"));
  });
  server_.raw().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
  });
  server_.Start();
  auto response = client().Do(Request{.URL = server_.url("/old")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->Body, "moved");
}

TEST_F(ClientTest, UnusableAddressesAndClosedPorts) {
  EXPECT_FALSE(NewRequest("GET", "not a url"));
  EXPECT_FALSE(NewRequest("GET", "https://host:99999999/"));
  EXPECT_TRUE(NewRequest("GET", "https://host/a%20b?x=1"));

  auto closed =
      client().Do(Request{.URL = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Text().starts_with("GET \"https://127.0.0.1:")) << closed.error().Text();
  EXPECT_FALSE(closed.error().Is(util::ErrorKind::Timeout));
}

TEST_F(ClientTest, TimeLimitCoversTheBodyAndIsATimeout) {
  std::atomic<bool> release{false};
  server_.raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("head", 4);
      for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(20ms);
      sink.done();
      return true;
    });
  });
  server_.Start();

  auto response = client(300ms).Do(Request{.URL = server_.url("/slow")});
  release = true;
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(util::ErrorKind::Timeout)) << response.error().Text();
}

TEST_F(ClientTest, ConnectionsAreReusedUntilIdleOnesAreClosed) {
  std::vector<int> ports;
  std::mutex mu;
  server_.raw().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  server_.Start();
  Client shared = client();
  Client bootstrap = shared.WithTimeLimit(20s);
  EXPECT_EQ(bootstrap.TimeLimit(), 20s);
  ASSERT_TRUE(shared.Do(Request{.URL = server_.url("/")}));
  ASSERT_TRUE(bootstrap.Do(Request{.URL = server_.url("/")}));
  shared.CloseIdleConnections();
  ASSERT_TRUE(shared.Do(Request{.URL = server_.url("/")}));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]) << "the second client shares the first one's pool";
  EXPECT_NE(ports[1], ports[2]) << "closing idle connections makes the next exchange open a new one";
}

TEST_F(ClientTest, ConcurrentExchangesShareThePool) {
  server_.raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_.Start();
  Client shared = client(std::chrono::seconds(60));  // the pool is under test, not the limit
  std::atomic<int> ok{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = shared.Do(Request{.URL = server_.url("/")});
        if (r && r->Body == "ok") ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace halvern::httpclient
