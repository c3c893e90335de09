// The bootstrap POST against an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "connection/bootstrapper.h"
#include "model/encrypted_payload.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvern::connection {
namespace {

using halvern::testing::HttpsServer;
using halvern::testing::LogCapture;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using namespace std::chrono_literals;

constexpr auto kLimit = 700ms;  // the test client's limit per exchange

class BootstrapExchangeTest : public ::testing::Test {
 protected:
  BootstrapExchangeTest() : ca(dir / "ca"), server(ca.Issue("server")), bootstrapper(TestClient(ca)) {
    server.raw().Post("/api/broker/bootstrap", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = ++requests;
      {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        headers.push_back(req.headers);
      }
      if (n <= stallFirst) {
        std::this_thread::sleep_for(kLimit + 800ms);
        return;
      }
      if (answer) return answer(req, res);
      const auto key = nlohmann::json::parse(req.body)["shared_key"].get<std::string>();
      auto securer = crypto::NewSecurerFromKey(key);
      res.set_content(model::EncodeEncryptedPayload(
                          {.CipherText = *(*securer)->Encrypt(model::EncodeConnectionInfo(info))}),
                      "application/json");
    });
    server.Start();
    info.ClientID = "client-1";
    info.PayloadPlaintextKey = (*crypto::NewSecurer())->B64SecretKey();

    bootstrapper.BaseURL = server.url("/api/broker/bootstrap");
    bootstrapper.AuthHeader = "tok-123";
    bootstrapper.BrokerAuthHeader = "tok-123";
    bootstrapper.BuildBootstrapRequest = [](const std::string& key) -> util::Result<model::BootstrapRequest> {
      return model::BootstrapRequest{.BrokerName = "b", .SharedKey = key};
    };
  }

  static httpclient::Client TestClient(const TestCA& ca) {
    httpclient::Client::Settings settings;
    settings.tls = httpclient::customTLSConfig(ca.CertPath().string());
    return httpclient::Client::WithSettings(std::move(settings), kLimit);
  }
  util::Result<model::ConnectionInfo> Exchange() {
    return bootstrapper.httpBootstrap(**crypto::NewSecurer());
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) {
      if (r.message == "Bootstrap request timed out, retrying") out.push_back(LogCapture::Attr(r, "attempt"));
    }
    return out;
  }

  TempDir dir;
  TestCA ca;
  HttpsServer server;
  Bootstrapper bootstrapper;
  std::atomic<int> requests{0};
  int stallFirst = 0;
  std::function<void(const httplib::Request&, httplib::Response&)> answer;
  model::ConnectionInfo info;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<httplib::Headers> headers;
  LogCapture logs;
};

TEST_F(BootstrapExchangeTest, ARecordSealedWithTheFreshKeyComesBackWithItsDefaults) {
  auto got = Exchange();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ClientID, "client-1");
  EXPECT_EQ(got->MaxCredentialSizeKB, 20);
  ASSERT_TRUE(Exchange().has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(nlohmann::json::parse(bodies[0])["shared_key"], nlohmann::json::parse(bodies[1])["shared_key"]);
  const auto& h = headers[0];
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                        {"Accept", "application/json"},
                                                        {"Authorization", "tok-123"},
                                                        {"X-Halvern-Broker-Auth", "tok-123"}}) {
    auto it = h.find(name);
    ASSERT_NE(it, h.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
}

TEST_F(BootstrapExchangeTest, TimeOutsAreTriedThreeTimesWithoutPause) {
  stallFirst = 2;
  auto got = Exchange();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"1", "2"}));

  requests = 0;
  stallFirst = 3;
  auto failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("send bootstrap request (attempt 3): ", 0), 0u)
      << failed.error().Text();
  EXPECT_EQ(Warnings().size(), 4u);
}

TEST_F(BootstrapExchangeTest, ARefusedConnectionFailsAtOnce) {
  bootstrapper.BaseURL = "https://127.0.0.1:1/api/broker/bootstrap";
  auto failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("send bootstrap request (attempt 1): ", 0), 0u)
      << failed.error().Text();
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(BootstrapExchangeTest, EveryOtherStatusIsABootstrapErrorWithTheWholeBody) {
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{201, "created"}, {204, ""}, {500, "abc"}}) {
    answer = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "text/plain");
    };
    auto failed = Exchange();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "Error calling bootstrap endpoint. HTTP status code: " +
                                         std::to_string(status) + ", Response: " + body);
  }
}

TEST_F(BootstrapExchangeTest, LargeAnswersAreCutInTheErrorOrRefused) {
  const std::string large(65536, 'x');
  answer = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(large, "text/plain");
  };
  auto failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Error calling bootstrap endpoint. HTTP status code: 500, Response: " +
                                       std::string(kRefusedAnswerExcerptBytes, 'x') +
                                       "...[cut: 65536 bytes]");

  const std::string huge(kMaxBootstrapAnswerBytes + 1, 'x');
  answer = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/json");
  };
  failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "read bootstrap response: answer of " + std::to_string(huge.size()) +
                                       " bytes is larger than the limit of " +
                                       std::to_string(kMaxBootstrapAnswerBytes));
}

// The token travels in two headers: a redirect is an answer, never followed.
TEST_F(BootstrapExchangeTest, ARedirectIsNotFollowed) {
  HttpsServer elsewhere(ca.Issue("elsewhere"));
  elsewhere.raw().Post("/steal", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  elsewhere.Start();
  answer = [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/steal"), 302);
  };
  auto failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("Error calling bootstrap endpoint. HTTP status code: 302", 0), 0u)
      << failed.error().Text();
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST_F(BootstrapExchangeTest, UnreadableAnswersNameTheirStep) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not json", "unmarshal bootstrap response: "},
      {R"({"ciphertext_payload":")" + *(*crypto::NewSecurer())->Encrypt("{}") + R"("})",
       "decrypt bootstrap response: "},
  };
  for (const auto& [body, prefix] : cases) {
    answer = [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
    auto failed = Exchange();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text().rfind(prefix, 0), 0u) << failed.error().Text();
  }
  answer = [](const httplib::Request& req, httplib::Response& res) {
    auto securer =
        crypto::NewSecurerFromKey(nlohmann::json::parse(req.body)["shared_key"].get<std::string>());
    res.set_content(model::EncodeEncryptedPayload({.CipherText = *(*securer)->Encrypt(R"({"client_id":7})")}),
                    "application/json");
  };
  auto failed = Exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("unmarshal connection info: ", 0), 0u) << failed.error().Text();

  // Through Bootstrap the same failure carries the outer prefix and no MQTT client is made.
  auto viaBootstrap = bootstrapper.Bootstrap(util::Context::Background());
  ASSERT_FALSE(viaBootstrap.has_value());
  EXPECT_EQ(viaBootstrap.error().Text().rfind("bootstrap: unmarshal connection info: ", 0), 0u);
  EXPECT_TRUE(logs.Find("Retrieving MQTT connection information"));
}

}  // namespace
}  // namespace halvern::connection
